#' Normalise the samples of an omics matrix
#'
#' @description
#' Aligns the columns (samples) of a matrix whose rows are features, by
#' subtracting one offset per column. The values must be on a log scale
#' (log2 intensities, for instance): the offsets are differences of
#' logarithms, and raw intensities give meaningless offsets (see "Checks
#' before the run"). The offsets come from robust pairwise comparisons of
#' the columns, solved as a graph: within each sample cluster first, then
#' between the clusters.
#'
#' ```r
#' # intensities: features in rows, samples in columns (not yet logged)
#' # condition: one label per sample, e.g. control or treated
#' fit <- velmora(log2(intensities), clusters = condition)
#' fit$normalised   # the aligned matrix
#' fit$offsets      # what was subtracted from each sample
#' plot(fit)        # the samples before and after
#' # a SummarizedExperiment comes back with the new assay "velmora"
#' se <- velmora(se, assay = "intensity", clusters = "condition")
#' ```
#'
#' `vignette("velmora")` goes from a quantification table through velmora to
#' limma, and shows how to choose the measure.
#'
#' @details
#' Within each cluster, [pairwise_differences()] estimates, for every pair
#' of columns, the centre of their row-wise differences with the chosen
#' measure, and [solve_offsets()] fits one offset per column to that
#' matrix. Each cluster is then summarised by a representative column (the
#' row-wise 20 % trimmed mean of its normalised columns), the
#' representatives are aligned the same way, and each cluster's offset is
#' added to the offsets of its columns. So features that truly differ
#' between clusters do not pull the columns of one cluster apart, and the
#' robust measures keep them from biasing the alignment of the clusters.
#'
#' Every column of the result equals the input column minus its offset;
#' missing values stay missing. Without clusters the offsets have mean 0.
#' With clusters, the offsets of each cluster average to that cluster's
#' offset, and the cluster offsets have mean 0 with each cluster counted
#' once, so the offsets of all columns need not have mean 0. Either way they
#' are determined only up to one common constant.
#'
#' **Your data stay as they are.** By default `velmora()` works on its own
#' copy of `x` and returns the normalised matrix; the caller's matrix, and
#' any other variable that shares it, is left unchanged. With
#' `in_place = TRUE` and a double matrix, the routine writes straight into
#' `x` instead and saves that copy; the change is then visible through
#' every R variable that refers to the same matrix (after `y <- x`, both `x`
#' and `y`). `x` is written only once every offset is known, so a call
#' that fails or is interrupted leaves it as it was. That includes a container the matrix was taken from:
#' `assay(se)`, `exprs(eset)` and `el$E` share their memory with `se`,
#' `eset` and `el` until either is changed, so `velmora(assay(se),
#' in_place = TRUE)` changes `se` too. A container given as `x` itself is
#' never changed in place.
#'
#' **Samples that cannot be linked.** Two samples of a cluster are compared
#' only when they share at least `min_value_count` rows where both have a
#' finite value. A sample that no chain of such pairs links to the largest
#' connected group of its cluster has no estimate of where it lies, and a
#' cluster whose representative shares too few rows with the others has
#' none either. Such *unlinked* samples (an empty sample, or one with a
#' handful of values) get offset `NA` and a column of `NA` in `normalised`,
#' and one warning of class `velmora_unlinked_warning` names them; every
#' other sample is normalised exactly as if the unlinked ones had not been
#' given. A cluster's representative needs min(floor(q / 2), 3) finite values
#' of its q linked members in a row (a lone member represents its cluster
#' by its own values). When two groups of samples are equally large, the one
#' with more finite values is kept. A sample left alone is unlinked too. With
#' `in_place = TRUE`, unlinked samples are an error before anything is
#' written. Lowering `min_value_count` links more samples on fewer shared
#' rows.
#'
#' When a graph solve still meets a singular or badly conditioned system, it
#' goes on with a least-squares solution and the call raises one R warning
#' of class `velmora_solve_warning` that lists what the solves reported.
#'
#' @section Checks before the run:
#' Every argument, a `reference` included (its features, sample names,
#' clusters and settings against `x`), is checked before any value of `x` is
#' read; a malformed one is an error of
#' class `velmora_input_error` that names the argument, what was given and
#' what is allowed. `x` needs at least `min_value_count` rows when it has two
#' or more columns, as no pair could be estimated otherwise (one row is
#' enough with `min_value_count = 1`, with or without `partners`). The
#' library counts elements in 32 bits, so `x` must have fewer than 2^32
#' elements (and the vector of [central_tendency()] fewer than 2^31 values).
#' Its finite values must lie between -1e9 and 1e9. The reweighting of the
#' graph solves adds an absolute 1e-4 to each residual, so the solves grow
#' worse conditioned as the values grow: on simulated log intensities
#' rescaled to ever larger values (five measures, with and without
#' clusters and `partners`), the offsets stayed within 2e-4 of those of the
#' original data, rescaled, up to values of 1e9, departed from them by more
#' than 1e-3 from 1e10 and by up to 1 from 1e14 on. No log scale comes near;
#' raw intensities do, and need a logarithm anyway. Well below the bound the
#' same constant makes rescaled data differ slightly (about 1e-4 to 1e-3 of
#' the offsets' scale) from the original.
#'
#' Values that cannot be on a log scale get a warning of class
#' `velmora_scale_warning`. The rule rests on the bulk of the values, all but
#' their top 0.1 % (so that a handful of extreme cells of log data raise
#' nothing): when the bulk reaches above 1000 (log2 of 1e30 is 100, so no
#' log scale of measured intensities gets there) or above 100 times the
#' median of the values when that median is at least 1 (log2 intensities of
#' 10 to 40 span a ratio of 4). Negative values do
#' not exempt data from it: background-subtracted raw intensities have
#' some, and the warning then says how to bring them above zero before the
#' logarithm. The check reads every input alike, a DelayedMatrix in blocks
#' of columns; the shares come from up to 100 000 values of up to 20 evenly
#' spaced columns.
#'
#' More than 1 % of the values exactly 0 get a warning of class
#' `velmora_zero_warning` (fields `argument` and `share`): after
#' `log2(x + 1)`, a 0 is an intensity that was not measured, and as a value
#' it pulls every comparison it meets towards 0; make such values `NA`
#' first.
#'
#' `-Inf`, the log of a zero intensity, is a missing value: it is left out
#' of every estimate and becomes `NA` in the normalised values, with one
#' message of class `velmora_minus_inf_message` that counts them (on every
#' input: matrix, data frame, container or DelayedMatrix; with `in_place =
#' TRUE` they stay `-Inf` in `x`, since setting them would copy it). `Inf`
#' and `NaN` are missing too; no measured intensity is infinite, so an `Inf`
#' stays `Inf` in the result, where it can be found, rather than be
#' silently made missing.
#'
#' A tuning argument of another measure (`threshold_std = 2` with `method =
#' "mode"`, say) has no effect; when the call gives one, a warning of class
#' `velmora_unused_argument_warning` names it and the measures it tunes. So
#' does `assay` given for an input other than a SummarizedExperiment, and
#' `name` for an input that stores no runs (a matrix, a data frame, a
#' DelayedMatrix), unless `reference` is a container.
#'
#' A run expected to take longer than about 10 s is announced by one message
#' of class `velmora_cost_message` with the expected time and the number of
#' samples, which also reminds that samples belong in the columns: a table
#' read with samples in rows has thousands of "samples" and is slow.
#' `suppressMessages()` silences it. The expected time follows the model of
#' "Threads and cost" below, with constants measured on a quiet 2-core
#' machine and the number of processors as threads; a busy or slower machine
#' takes longer than announced.
#'
#' @section Conditions:
#' Every error, warning and message that velmora raises itself has a class
#' of its own under one parent: `velmora_error`, `velmora_warning` or
#' `velmora_message`, so that one handler catches them all and another
#' exactly one, e.g. `tryCatch(velmora(x), velmora_input_error = function(e)
#' ...)` or `withCallingHandlers(..., velmora_minus_inf_message =
#' function(m) invokeRestart("muffleMessage"))`. A condition carries what a
#' handler needs as fields, read with `$`; each class always carries the
#' same fields (`NULL` where one does not apply):
#' \describe{
#'   \item{`velmora_input_error`}{`argument`: an argument refused: the argument
#'     at fault, e.g. "clusters".}
#'   \item{`velmora_backend_error`}{`backend`: comparisons that failed on a
#'     backend: the backend's class.}
#'   \item{`velmora_unlinked_warning`}{`samples`: samples that cannot be
#'     linked: their labels.}
#'   \item{`velmora_scale_warning`}{`argument`: values that cannot be on a log
#'     scale: "x".}
#'   \item{`velmora_zero_warning`}{`argument`, `share`: values exactly 0 beyond
#'     1 %: "x" and their share.}
#'   \item{`velmora_solve_warning`}{`reports`: what the graph solves reported,
#'     one string each.}
#'   \item{`velmora_unused_argument_warning`}{`argument`: tuning arguments of
#'     another measure: their names.}
#'   \item{`velmora_backend_warning`}{`argument`, `directory`: a `BPPARAM`
#'     without effect, or a batch registry left behind: "BPPARAM" and the
#'     registry's directory (NULL for the first).}
#'   \item{`velmora_thread_warning`}{`variable`, `value`: a thread variable
#'     that is not a count: its name and text.}
#'   \item{`velmora_nonpositive_warning`}{`argument`, `count`: an EListRaw's
#'     values at or below zero: "x" and how many.}
#'   \item{`velmora_minus_inf_message`}{`argument`, `count`: -Inf values made
#'     missing: "x" and how many.}
#'   \item{`velmora_replace_message`}{`earlier`, `foreign`: what a run replaces
#'     in a container: the parts an earlier run wrote, and those velmora did not
#'     write.}
#'   \item{`velmora_cost_message`}{`seconds`, `samples`: a long run announced:
#'     the expected seconds and the number of samples.}
#'   \item{`velmora_jobs_message`}{`name`, `directory`, `done`, `tasks`: batch
#'     jobs submitted or under way: their name, the registry, the tasks done and
#'     all tasks.}
#'   \item{`velmora_threads_message`}{`count`, `decided_by`:
#'     `velmora_threads(verbose = TRUE)`: the count and the input that decided
#'     it.}
#' }
#' Errors name the call as `velmora()`, also
#' through [do.call()]. Errors of the compiled library itself (a failed
#' allocation, say) keep their C++ classes, such as `std::bad_alloc`.
#'
#' @section Threads and cost:
#' The pairwise differences of more than 10 columns are computed on a team
#' of OpenMP threads: [velmora_threads()] tells how many and sets the number
#' for the session (`velmora_threads(2)`), at any time; without a setting,
#' `OMP_NUM_THREADS`, else one per processor. Results do not depend on the
#' number of threads; selections of at most 10 columns, or of fewer than
#' 50 000 compared values, and the tasks of `partners` without a backend run
#' on one thread.
#' In a forked child ([parallel::mclapply()], BiocParallel's
#' `MulticoreParam`) velmora runs on one thread, so that the child cannot
#' hang; see [velmora_threads()]. An interrupt ends the call at the latest
#' once the reweighting step under way in the graph solve is done.
#'
#' For n features and c samples in a cluster there are c(c - 1)/2 pairs, and
#' each pair costs one pass over its n differences, so the pairwise step
#' grows as c^2 n: twice the samples, four times the work. Each graph solve
#' factorises a dense (c - 1) x (c - 1) matrix, which grows as c^3 (eight
#' times the work for twice the samples) and is done `1 + niter_irls` times
#' per cluster and again over the clusters. For hundreds of samples the
#' pairs take most of the time; the solves overtake them when a cluster holds
#' a few thousand samples, and sooner when there are few features. The
#' density mode, `velmora()`'s default, costs more than the median per pair;
#' the measured ratio is in `bench/README.md` in the package's sources.
#' Splitting the samples into clusters keeps c small, and `partners` (see
#' "Large cohorts") makes the work grow linearly with c. Memory: one copy of `x` (none with
#' `in_place = TRUE`), one c x c matrix and n values per thread. Measured
#' times, with their dates, machines and versions, are in `vignette("velmora")`
#' and in the benchmarks of the package's sources (`bench/README.md`).
#'
#' @param x The data: a numeric matrix (or a data frame of numeric columns)
#'   with features in rows and samples in columns, on a log scale. Missing
#'   values (`NA`, `NaN`, `-Inf`, `Inf`) are allowed (see "Checks before the
#'   run" for what becomes of infinite values); a column that is logical and
#'   wholly `NA` (as `read.csv()` reads an empty column) counts as a numeric
#'   column of `NA`. Or a SummarizedExperiment, ExpressionSet, EList,
#'   EListRaw, DelayedMatrix or dense Matrix (see "Bioconductor
#'   containers").
#' @param method The measure of the centre of the pairwise differences:
#'   one of `"mode"`, `"median"`, `"mean"`, `"trimmedmean"` and `"madmean"`
#'   (see [central_tendency()]), or `NULL` (the default) for the mode of a
#'   kernel density without clusters and the MAD-trimmed mean (`"madmean"`)
#'   with `clusters` of two or more groups. The default rests on
#'   simulations of 6 to 1000 samples in two conditions (ten seeds each;
#'   `bench/scenarios.R` in the package's sources), where limma's
#'   false-discovery proportion at a nominal 5 %, worst kind of experiment,
#'   was:
#'   \itemize{
#'     \item With the conditions as clusters and the default `"madmean"`:
#'       0.049, 0.047, 0.053, 0.053 and 0.059 at 6, 12, 48, 200 and 1000
#'       samples, within 0.004 of what limma gives with the true offsets
#'       (0.043-0.055). Give the conditions as clusters whenever they are
#'       known.
#'     \item Without clusters and the default mode: 0.045 at 6 samples and
#'       0.066 at 12, then 0.18 at 48, 0.53 at 200 and 0.69 at 1000. It
#'       follows the unchanged majority of the features better than the
#'       median, the means and limma's normalisations, but one-sided changes
#'       still leave a small shift between the conditions on the unchanged
#'       features (0.05 on the log2 scale with a quarter of the features
#'       raised, at every size), which limma calls ever more often as the
#'       samples grow. `print()` says when the shift harms the study at its
#'       size, and names the two groups of samples it sees (see
#'       [velmora_diagnostics()]).
#'     \item `"mode"` with the conditions as clusters held up to 48 samples
#'       (at most 0.051) and drifted beyond (0.11 at 200, 0.62 at 1000):
#'       between clusters, whose representatives are averages, its binned
#'       density leaves the alignment a few hundredths off, which a large
#'       study's tests call.
#'     \item `"median"` when few features change, or they change about
#'       equally in both directions: every measure then did about as well
#'       (0.03-0.06 up to 200 samples), and the median costs an order of
#'       magnitude less per pair, which counts for large cohorts. Without
#'       clusters and with one-sided changes it did far worse (0.25 at 6
#'       samples, 0.88 at 1000; three seeds).
#'     \item `"mean"`, `"trimmedmean"` and, without clusters, `"madmean"`
#'       only when no feature changes systematically: one-sided changes
#'       moved them more than the median.
#'   }
#'   Values missing below a detection limit (up to 40 % of them) did not
#'   change this order. Between clusters, `"madmean"` always uses a window
#'   of 1 scaled MAD, whatever `threshold_std` is: the representatives are
#'   averages, whose differences scatter less than those of single samples.
#'   A run against a `reference` takes the reference's measure unless
#'   `method` is given. The fit's settings record the measure used.
#' @param clusters `NULL` (the default: all samples form one group) or one
#'   label per column: positive integers, strings or a factor; for a
#'   container with a sample table, also the name of one of its columns.
#'   Integer labels
#'   are used as they are; a factor's labels are its level codes, in level
#'   order; strings are numbered in order of first appearance. The order
#'   only decides in which order the clusters are processed. `NA` and the
#'   empty string `""` are refused: a sample without a label belongs to no
#'   cluster. A vector named by sample (names that are a permutation of
#'   `colnames(x)`, which must then be distinct) is matched to the columns by
#'   name.
#' @param min_value_count The fewest rows with usable values in both columns
#'   for a pair to be used. The default 10: a difference estimated from
#'   fewer shared features is more noise than signal, and leaving such a
#'   pair out still lets the graph link the two samples through others. A
#'   sample that no chain of pairs links is left unnormalised (see Details).
#' @param niter_irls The number of reweighting steps of each graph solve;
#'   see [solve_offsets()], which explains the default 10.
#' @param in_place `FALSE` (the default) to leave `x` unchanged; `TRUE` to
#'   normalise the double matrix `x` itself (see Details), and every object
#'   that shares its memory with it. Refused for containers.
#' @param assay For a SummarizedExperiment, the assay to normalise: its name
#'   or position. The default is the first assay. Unused for other inputs.
#' @param name For a SummarizedExperiment, ExpressionSet or EList, the name
#'   the run is stored under: the assay that receives the normalised values
#'   of a SummarizedExperiment, and the names of the offsets column and the
#'   record of every container (see "Several runs in one container"). With
#'   `reference` a container, also the run of it to normalise against.
#'   Unused for other inputs.
#' @inheritParams central_tendency
#'
#' @return An object of class `"velmora"`, a list with
#' \describe{
#'   \item{`normalised`}{the normalised matrix, with the dimnames of `x`;}
#'   \item{`offsets`}{the offset of each column, named after the columns of
#'     `x`, so that `normalised == x - offsets[col(x)]` (to rounding with
#'     clusters, where the offset within and the offset between clusters are
#'     subtracted one after the other);}
#'   \item{`method`}{the measure used;}
#'   \item{`clusters`}{the cluster of each column as a factor, or `NULL`;}
#'   \item{`unlinked`}{the names (else positions, as strings) of the
#'     unlinked samples, whose offsets are `NA`; a name that several columns
#'     bear comes with its position, as in `"s1 (column 2)"`;}
#'   \item{`unlinked_values`}{only when there are unlinked samples: the
#'     values they were given, one column each, which [plot.velmora()]
#'     draws before normalisation (a container keeps them in its input,
#'     from which [velmora_fit()] reads them);}
#'   \item{`call`}{the call, naming `velmora()` and the arguments as they
#'     were written; an object passed as itself (as [do.call()] passes
#'     them) is shown by the name of its argument, so that the fit never
#'     holds a copy of the data;}
#'   \item{`settings`}{every argument that decides the result, after
#'     checking, by name: `method`, the tuning arguments of the measure,
#'     `min_value_count`, `na_mode`, `clusters` (one label per column, in
#'     the order of the columns), `niter_irls`, `partners` and `features`; for a
#'     SummarizedExperiment also `assay` and `name`, and for a container
#'     whose `clusters` named a column of its sample table, that name. So
#'     `do.call(velmora, c(list(x), fit$settings))` repeats the run exactly.
#'     `in_place` and `BPPARAM` are not kept: they change where and how the
#'     work is done, not its result;}
#'   \item{`version`}{the version of velmora that made it;}
#'   \item{`partners`, `edges`}{with `partners` only: the `partners` given
#'     and the number of sample pairs compared within clusters and between
#'     them.}
#' }
#' It has [print()][print.velmora()], [summary()][summary.velmora()] and
#' [plot()][plot.velmora()] methods.
#'
#' For a SummarizedExperiment, ExpressionSet, EList or EListRaw: the same
#' container with the normalised values, the offsets and the settings (see
#' "Bioconductor containers"); [velmora_fit()] rebuilds the result above
#' from it.
#'
#' @section Bioconductor containers:
#' `velmora()` takes the containers of Bioconductor and returns the same kind
#' of container, as limma's `normalizeBetweenArrays()` does; a DelayedMatrix
#' or a dense Matrix gives the list described under "Value". The offsets are
#' exactly those of `velmora()` on the container's values as a matrix, and
#' so are the normalised values, except that a DelayedMatrix subtracts each
#' offset in one step where the matrix path subtracts the offsets within and
#' between clusters one after the other: equal to rounding.
#' \describe{
#'   \item{SummarizedExperiment (and its subclasses)}{The values are
#'     `assay(x, assay)`. The result is `x` with the normalised values added
#'     as the assay `name`, the offsets in the `colData()` column
#'     `velmora_offset` (for the default `name`) and the settings of the fit
#'     (measure, clusters, call, the assay read and written) in
#'     `metadata(x)$velmora`. The other
#'     assays, `rowData()`, the other `colData()` columns and the dimnames
#'     stay as they are. `name` must differ from the assay read. Running
#'     `velmora()` again with the same `name` replaces that run, with a
#'     message of class `velmora_replace_message`, which also names an assay
#'     `name` or a column `velmora_offset` that velmora did not write.}
#'   \item{ExpressionSet}{`exprs(x)` is replaced by the normalised values;
#'     the offsets go to the `pData()` column `velmora_offset`, the settings
#'     to `preproc(x)$velmora`. The values the run started from are kept
#'     as the assayData element `velmora_input`, and a later run given the
#'     normalised values in `exprs(x)` starts from them: no run normalises
#'     normalised values by accident (one on a container from velmora
#'     0.99.1, which kept none, is refused with the way back).}
#'   \item{EList (limma)}{`x$E` is replaced; the offsets go to the column
#'     `velmora_offset` of `x$targets` (made if there is none), the settings
#'     to `x$velmora`. The values the run started from are kept as
#'     `x$other$velmora_input`, from which a later run starts, as for an
#'     ExpressionSet. An EListRaw holds raw intensities: as
#'     `normalizeBetweenArrays()` does, `log2(x$E)` is normalised and an
#'     EList is returned. No background correction and no offset are
#'     applied, so run `limma::backgroundCorrect()` first if needed; values
#'     at or below zero have no logarithm and become `NA`, with a warning of
#'     class `velmora_nonpositive_warning`.}
#'   \item{DelayedMatrix}{The values are read into memory, since every pair
#'     of samples is compared. The result is the list described above, whose
#'     `normalised` is a DelayedMatrix that subtracts the offsets from `x`
#'     when it is read: `x`'s data (an HDF5 file, say) are not copied. A
#'     SummarizedExperiment whose assay is a DelayedMatrix gets its new assay
#'     the same way.}
#'   \item{Matrix}{A dense matrix of the Matrix package (a `dgeMatrix`, say)
#'     is read as a matrix. Sparse matrices (a `dgCMatrix`) are refused:
#'     their implicit zeros would be read as log intensities of zero.}
#' }
#' `clusters` may name a column of the sample table: `colData(x)`,
#' `pData(x)` or `x$targets`. `in_place = TRUE` is refused for all of these
#' inputs. The packages that define them are not needed to install velmora;
#' they are loaded when one of their objects is given, and an object whose
#' package is not installed is refused with an error that names it.
#'
#' A typical run on a SummarizedExperiment, with the conditions as clusters,
#' followed by limma with the batch in the design, is shown in
#' `vignette("velmora")`.
#'
#' @seealso `vignette("velmora")` for the workflow from a table to limma;
#' [velmora_fit()], [plot.velmora()] and [summary.velmora()] for the result;
#' [velmora-backends] for running `partners` on backends and clusters.
#'
#' @export
#' @examples
#' set.seed(1)
#' shifts <- c(0, 0.5, -0.3, 1, 0.2, -0.8)
#' x <- matrix(rnorm(500 * 6, mean = 20), 500, 6,
#'             dimnames = list(NULL, paste0("s", seq_len(6))))
#' x <- sweep(x, 2, shifts, "+")
#' x[sample(length(x), 300)] <- NA
#' fit <- velmora(x, clusters = c("a", "a", "a", "b", "b", "b"))
#' fit
#' summary(fit)
#' # recovered against true shifts, both centred
#' round(cbind(true = shifts - mean(shifts),
#'             recovered = fit$offsets - mean(fit$offsets)), 2)
#' velmora(x, "mode")$offsets
velmora <- function(x, method = NULL,
                    clusters = NULL, min_value_count = 10L, niter_irls = 10L,
                    na_mode = "check", trim = 0.2, threshold_std = 3, n_bin = 200L,
                    adjust = 1, kernel_width_in_sd = 3, bandwidth_method = "nrd",
                    mode_frac_maxdens = 0.7, in_place = FALSE, partners = NULL,
                    BPPARAM = NULL, assay = 1L, name = "velmora", reference = NULL,
                    features = NULL) {
  arguments <- as.list(environment())
  call <- user_call("velmora")
  door <- front_door(x, arguments, names(match.call())[-1L], call)
  input <- read_values(door, call)
  fit <- fit_input(input, door$settings, call)
  if (is.null(door$container)) return(fit)
  door$container$minus_inf <- input$minus_inf > 0
  # The values this run started from, kept by an ExpressionSet or EList
  # beside its runs: those read, an EListRaw's after their logarithm.
  door$container$input <- if (is.matrix(input$data)) input$data else door$container$source
  # A run against a container's run joins its cohort.
  door$container$cohort <- door$reference$cohort
  wrap_container(x, door$container, fit, call)
}
