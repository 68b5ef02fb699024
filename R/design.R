# The comparison design of a run, as a value: which pairs of samples of a
# cluster are compared. Without `partners` every pair is, in the registered
# routine; with `partners = k` each sample meets about k others of its
# cluster, in groups drawn from a fixed seed.

# Every random draw of velmora (the design's groups, the checks' pairs and
# rows) runs here: from a fixed seed with the generator named, so that the
# same input gives the same draws whatever RNGkind() the session has set,
# and with the session's generator and seed restored afterwards.
with_velmora_seed <- function(seed, code) {
  withr::with_seed(seed, code, .rng_kind = "Mersenne-Twister", .rng_normal_kind = "Inversion",
                   .rng_sample_kind = "Rejection")
}

# The groups of each of `sizes` samples, drawn from one fixed seed in this
# order, so that the same data and arguments always give the same groups.
draw_designs <- function(sizes, partners) {
  with_velmora_seed(design_seed, lapply(sizes, design_groups, partners = partners))
}
design_seed <- 1009L

# The groups of samples 1..n whose pairs are compared: all pairs when
# n <= partners + 1; otherwise two random partitions into groups of
# ceiling(partners / 2) + 1 samples (sizes differing by at most one), so that
# every sample meets about `partners` others. Two independent random
# partitions into cliques of three or more form an expander: every set of
# samples has many edges to the rest, so the error of a path between two
# samples does not grow with the cohort. Should the partitions leave the
# graph in pieces, pairs joining the pieces are added. Each group lists its
# samples in ascending order, the order in which the all-pairs path
# estimates each pair.
design_groups <- function(n, partners) {
  if (n < 2L) return(list())
  n_groups <- n %/% (ceiling(partners / 2) + 1)
  if (n <= partners + 1 || n_groups < 2L) return(list(seq_len(n)))
  group_of <- as.integer(floor((seq_len(n) - 1) * n_groups / n) + 1)
  groups <- c(sorted_runs(sample.int(n), group_of, n_groups),
              sorted_runs(sample.int(n), group_of, n_groups))
  c(groups, joining_pairs(groups, n))
}

# The runs of `values` that share a `run` (consecutive, numbered 1 to
# n_runs), each sorted: one ordering of all values rather than a sort per
# run, and a factor made from its codes rather than by factor(), which
# would sort the numbers again.
sorted_runs <- function(values, run, n_runs) {
  sorted <- values[order(run, values)]
  unname(split(sorted, structure(run, levels = as.character(seq_len(n_runs)), class = "factor")))
}

joining_pairs <- function(groups, n) {
  firsts <- vapply(groups, `[`, 0L, 1L)
  root <- graph_components(rep(firsts, lengths(groups) - 1L), unlist(lapply(groups, `[`, -1L)), n)
  heads <- match(unique(root), root)
  lapply(seq_len(length(heads) - 1L), function(i) sort.int(heads[c(i, i + 1L)]))
}

#' @name velmora
#' @rdname velmora
#' @param partners `NULL` (the default) to compare every pair of samples of a
#'   cluster, exactly as always; or a whole number k of at least 3 to compare
#'   each sample with about k others of its cluster, for cohorts of thousands
#'   of samples (see "Large cohorts"). 20 is the recommended value.
#' @param BPPARAM Used with `partners` only: `NULL` (the default) runs the
#'   comparisons in this R session on [velmora_threads()] threads, without
#'   forking; a BiocParallel backend (`SerialParam()` for one core,
#'   `MulticoreParam()`, `SnowParam()`, `BatchtoolsParam()`, ...) runs the
#'   pairwise estimates on its workers. Every backend and number of workers
#'   gives the same result (see [velmora-backends]). A backend given without
#'   `partners` is not used, and a warning of class `velmora_backend_warning`
#'   says so.
#'
#' @section Large cohorts:
#' All pairs cost c(c - 1)/2 comparisons and dense solves that grow as c^3,
#' with several c x c matrices of doubles in memory (each 2.3 GB at 17 000
#' samples in one cluster). `partners = k` compares each sample with about k others of
#' its cluster instead, so the work grows as c k n and the memory as c. Use
#' it when a cluster holds more than a few thousand samples, or when `x` does
#' not fit in memory; below that, all pairs are exact and fast enough.
#'
#' *The design.* The samples of each cluster are split twice, independently
#' and at random, into groups of `ceiling(k / 2) + 1` samples, and every
#' pair within a group is estimated: each sample meets about k others and
#' lies in two groups. Two random partitions into groups of three or more
#' form an expander graph, in which any two samples are joined by many short
#' paths, so errors do not pile up along long chains; should the partitions
#' leave the graph in pieces, pairs joining the pieces are added. k must be
#' at least 3: with fewer, the groups are pairs and the graph a chain. Each
#' pair is estimated by the same routine as on the all-pairs path, with the
#' columns in ascending order, so its estimate is exactly the all-pairs one;
#' only fewer pairs enter the (sparse) reweighted fit. A cluster of at most
#' k + 1 samples uses all its pairs. With more than k + 1 clusters the
#' cluster representatives are aligned by the same design. The groups are
#' drawn from a fixed seed: the same data and arguments give the same result
#' on every backend, and the session's random numbers are left as they were.
#'
#' *What it changes.* On simulated data with known shifts, the offsets with
#' k = 20 differ from the all-pairs offsets by a small fraction of the error
#' either has against the true shifts, and the difference shrinks about as
#' 1 / sqrt(k). A sample is unlinked when no chain of finite
#' estimates joins it to the largest linked part of its cluster: it gets
#' offset `NA`, an `NA` column, and one warning of class
#' `velmora_unlinked_warning` names it (no replacement partners are drawn,
#' so that the design never depends on the data). Which samples are kept
#' follows the same rules as without `partners` (see "Samples that cannot be
#' linked"): when every cluster, and the number of clusters, is at most
#' k + 1, the offsets are those of all pairs (to about 1e-8) and the same
#' samples are unlinked. With few partners a sample with many missing values
#' is unlinked sooner than with all pairs: raise `partners` or lower
#' `min_value_count`.
#'
#' *What it costs.* Time and memory grow linearly with the samples; beyond
#' the input, the peak holds mostly the normalised copy of `x`. Without a
#' backend the groups are compared in this session, on [velmora_threads()]
#' threads; no process is forked. A progress bar appears once a run has
#' lasted two seconds, in an interactive session or where
#' `options(velmora.progress = TRUE)` asks for it (`FALSE` hides it). The accuracy, times and memory measured for cohorts of
#' up to 100 000 samples, with their dates, machines and versions, are in
#' `vignette("velmora")` and in the benchmarks of the package's sources
#' (`bench/README.md`).
#'
#' *Data larger than memory.* With `partners`, `x` may also be any
#' matrix-like object whose column blocks `x[, cols, drop = FALSE]` can be
#' read, such as a DelayedArray or an HDF5-backed matrix (HDF5Array), of
#' 2^32 elements or more: each task reads only its own columns, and
#' `$normalised` is then the delayed `t(t(x) - offsets)`. `in_place = TRUE`
#' is refused.
#'
#' *Backends and clusters.* With `BPPARAM` the comparisons run on the
#' workers of a BiocParallel backend, with the same result on every backend
#' and number of workers; [velmora-backends] covers the backends, failures,
#' batch jobs, interrupts and Slurm clusters.
#'
#' @examples
#' # Each of 60 samples compared with about 10 others instead of all 59
#' set.seed(2)
#' big <- matrix(rnorm(300 * 60, mean = 20), 300, 60) +
#'   rep(rnorm(60), each = 300)
#' sparse <- velmora(big, partners = 10)
#' sparse$edges
#' max(abs(sparse$offsets - velmora(big)$offsets))
NULL
