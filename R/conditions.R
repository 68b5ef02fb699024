# Every condition velmora raises itself, each with a class of its own so
# that callers can catch or silence exactly that one, under one parent per
# kind: "velmora_error", "velmora_warning" and "velmora_message" catch them
# all. Fields a handler can read (the argument, the samples, the backend)
# travel as named values of the condition. They are made by cli, which
# substitutes the values (a value is never read as markup), counts plurals
# and wraps the text to the console; the call named is the user's. cli
# collapses runs of white space, so a message spans source lines as one
# string.
# Errors of the library itself keep their C++ classes (see call_routine()).

# Every class velmora raises and the fields it always carries (NULL where
# a field does not apply to one occasion), in the order given. `?velmora`'s
# "Conditions" lists the same; test-conditions.R holds the two together and
# checks that every class the sources name is here.
condition_fields <- list(
  velmora_input_error = "argument",
  velmora_backend_error = "backend",
  velmora_unlinked_warning = "samples",
  velmora_scale_warning = "argument",
  velmora_zero_warning = c("argument", "share"),
  velmora_solve_warning = "reports",
  velmora_unused_argument_warning = "argument",
  velmora_backend_warning = c("argument", "directory"),
  velmora_thread_warning = c("variable", "value"),
  velmora_nonpositive_warning = c("argument", "count"),
  velmora_minus_inf_message = c("argument", "count"),
  velmora_replace_message = c("earlier", "foreign"),
  velmora_cost_message = c("seconds", "samples"),
  velmora_jobs_message = c("name", "directory", "done", "tasks"),
  velmora_threads_message = c("count", "decided_by")
)

# The three ways a condition is raised: `class` is its own class, `...` its
# fields, which must be the class's fields. The message is interpolated in
# the caller's frame.
velmora_abort <- function(message, class, call, ..., .envir = parent.frame()) {
  cli::cli_abort(message, class = c(class, "velmora_error"), call = call,
                 !!!condition_values(class, ...), .envir = .envir)
}

velmora_warn <- function(message, class, call, ..., .envir = parent.frame()) {
  cli::cli_warn(message, class = c(class, "velmora_warning"), call = call,
                !!!condition_values(class, ...), .envir = .envir)
}

velmora_inform <- function(message, class, ..., .envir = parent.frame()) {
  cli::cli_inform(message, class = c(class, "velmora_message"),
                  !!!condition_values(class, ...), .envir = .envir)
}

# The fields of a condition of `class`, exactly those it declares: a raise
# with others is velmora's own fault, stopped before anyone relies on it.
condition_values <- function(class, ...) {
  values <- list(...)
  if (!identical(names(values), condition_fields[[class]])) {
    stop(sprintf("internal: %s raised with fields (%s), not (%s)", class,
                 paste(names(values), collapse = ", "),
                 paste(condition_fields[[class]], collapse = ", ")))
  }
  values
}

# The call of an exported function as its errors and its fit show it: the
# function by its name and the arguments as the user wrote them, except a
# value given as itself rather than by a name or an expression (do.call()
# passes the objects), which is shown as the name of its argument. So a fit
# kept in a container holds no copy of the data it was run on, nor the
# calls of earlier runs stored there.
user_call <- function(name, call = sys.call(-1L), definition = sys.function(-1L)) {
  call[[1L]] <- as.name(name)
  heavy <- which(!vapply(as.list(call), is_light_argument, NA))
  if (length(heavy) > 0L) call[heavy] <- lapply(argument_names(call, definition)[heavy], as.name)
  call
}

# Symbols, expressions and single constants are what a user types.
is_light_argument <- function(value) {
  is.language(value) || (is.atomic(value) && length(value) <= 1L && !is.object(value))
}

# The full name of the formal argument that each element of `call` (the
# function first, named "") is matched to.
argument_names <- function(call, definition) {
  positions <- call
  positions[-1L] <- as.list(seq_along(call)[-1L])
  matched <- match.call(definition, positions)
  names <- character(length(call))
  names[unlist(as.list(matched)[-1L])] <- names(matched)[-1L]
  names
}

# An argument that is refused, in the package's one grammar:
# "`arg` must be <what>, not <what it is>." `not` describes the offending
# value; by default the description of `value`.
abort_input <- function(arg, must, value, call, not = describe(value)) {
  velmora_abort("{.arg {arg}} must be {must}, not {not}.", "velmora_input_error", call,
                argument = arg)
}

# Values beyond the largest magnitude `bound`; `range` holds the smallest
# and largest finite value. Raw intensities reach such values, so the
# error says what to do with them.
abort_magnitude <- function(bound, range, call) {
  bound <- sub("e[+]0*", "e", format(bound, scientific = TRUE))
  lowest <- format(range[[1L]], digits = 3)
  highest <- format(range[[2L]], digits = 3)
  velmora_abort(c(
    "{.arg x} must be a matrix of values from -{bound} to {bound}, not one with values from
     {lowest} to {highest}.",
    i = "No log scale comes near: raw intensities need a transformation first, e.g. log2(x)."),
    "velmora_input_error", call, argument = "x")
}

# A short description of an R value for the error messages.
describe <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.data.frame(value)) return("a data frame")
  if (is.factor(value)) return("a factor")
  if (is.function(value)) return("a function")
  if (is.object(value)) return(sprintf("an object of class \"%s\"", class(value)[[1L]]))
  if (is.list(value)) return("a list")
  if (!is.atomic(value)) return(sprintf("an object of type %s", typeof(value)))
  kind <- switch(typeof(value), double = "numeric", typeof(value))
  article <- if (kind == "integer") "an" else "a"
  if (is.matrix(value)) {
    return(sprintf("a %s x %s %s matrix", format(nrow(value)), format(ncol(value)), kind))
  }
  if (is.array(value)) return(sprintf("%s %s array", article, kind))
  if (length(value) == 1L) {
    if (is.na(value)) return(if (is.logical(value)) "NA" else sprintf("%s %s NA", article, kind))
    return(switch(kind,
      character = sprintf("the string \"%s\"", value),
      integer = ,
      numeric = sprintf("the number %s", format(value)),
      logical = format(value),
      sprintf("%s %s value", article, kind)
    ))
  }
  sprintf("%s %s vector of length %d", article, kind, length(value))
}

# The first element of `values` that `bad` flags, with its position, for
# messages about vectors: "0 at position 3".
first_bad <- function(values, bad) {
  at <- which(bad)[[1L]]
  value <- values[[at]]
  shown <- if (is.character(value) && !is.na(value)) sprintf("\"%s\"", value) else format(value)
  sprintf("%s at position %d", shown, at)
}

# Strings for a message, quoted, the list cut short after `shown`.
quoted_list <- function(strings, shown = 6L) {
  quoted <- paste0("\"", strings, "\"")
  if (length(quoted) > shown) quoted <- c(quoted[seq_len(shown - 1L)], "...")
  paste(quoted, collapse = ", ")
}

# The labels by which messages name samples: column names, else positions;
# a name that more than one column bears, with its position ("s1 (column 2)").
sample_labels <- function(x, samples) {
  names <- colnames(x)
  if (is.null(names)) return(as.character(samples))
  labels <- names[samples]
  repeated <- labels %in% names[duplicated(names)]
  labels[repeated] <- sprintf("%s (column %d)", labels[repeated], samples[repeated])
  labels
}

# A list of sample labels for a message, shortened after ten.
format_samples <- function(samples) {
  shown <- utils::head(samples, 10L)
  more <- length(samples) - length(shown)
  paste0(paste(shown, collapse = ", "), if (more > 0L) sprintf(" and %d more", more) else "")
}

# Samples that cannot be linked, whichever design found them: `samples` are
# their labels, `remedy` what to change to link them.
warn_unlinked <- function(samples, min_value_count, remedy, call) {
  n <- length(samples)
  shown <- format_samples(samples)
  velmora_warn(
    "{n} sample{?s} cannot be linked to the others: {shown}. Each has no chain of pairs sharing
     at least {min_value_count} finite rows ({.arg min_value_count}) to the rest of its cluster,
     or its cluster to the other clusters, so its offset and its column of {.arg normalised}
     are NA. To link them, {remedy}, or leave them out.",
    "velmora_unlinked_warning", call, samples = samples)
}

# New samples whose names the reference already holds: a cohort that grows
# takes each sample once.
abort_samples_in_reference <- function(samples, call) {
  shown <- format_samples(samples)
  velmora_abort(
    "{.arg x} must hold samples other than those of {.arg reference}, not samples it already
     holds: {shown}.", "velmora_input_error", call, argument = "x")
}

# `x` cannot be on a log scale; `highest` and `lowest` are its largest and
# smallest finite values.
warn_not_log_scale <- function(highest, call, lowest = 0) {
  shown <- format(highest, digits = 3)
  found <- if (lowest >= 0) {
    "all are non-negative and they reach {shown}."
  } else {
    lowest <- format(lowest, digits = 3)
    "they reach {shown}, and some are negative (down to {lowest}), as background-subtracted
     intensities are. Negative values have no logarithm: bring them above zero
     (limma::backgroundCorrect() with an {.arg offset}) or set them to NA."
  }
  velmora_warn(paste(
    "{.arg x} looks like raw intensities, not values on a log scale:", found,
    "velmora() aligns samples by differences of logarithms; transform first, e.g. with
     log2(x)."),
    "velmora_scale_warning", call, argument = "x")
}

# A `share` of the cells of `x` exactly 0: missing values coded as 0, most
# likely.
warn_zeros <- function(share, call) {
  shown <- sprintf("%.1f %%", 100 * share)
  velmora_warn(
    "{shown} of the values of {.arg x} are exactly 0. After log2(x + 1), a 0 is an intensity
     that was not measured, and as a value it pulls every comparison that meets it towards 0.
     If they are missing values, make them NA first ({.code x[x == 0] <- NA}): velmora leaves
     missing values out of every estimate.",
    "velmora_zero_warning", call, argument = "x", share = share)
}

# -Inf values of `x` (`n`), missing from here on; with `in_place` they stay
# -Inf in the caller's matrix, which is written where it lies.
inform_minus_inf <- function(n, in_place) {
  kept <- if (in_place) " With {.code in_place = TRUE} they stay -Inf in {.arg x}." else ""
  velmora_inform(paste0(
    "{.arg x} has {n} value{?s} of -Inf (the log of a zero intensity): missing, left out of
     every estimate and NA in the normalised values.", kept),
    "velmora_minus_inf_message", argument = "x", count = n)
}

# What the graph solves of one call reported, each distinct report once.
warn_solve <- function(reports, call) {
  velmora_warn(c("{reports[[1]]}", stats::setNames(sprintf("{reports[[%d]]}", seq_along(reports)[-1L]),
                                                     rep(" ", length(reports) - 1L))),
               "velmora_solve_warning", call, reports = reports)
}

# Fits of the sparse graph solve that reached the conjugate gradient's cap
# of `max_iterations`: `steps` are their reweighting steps (0: the
# unweighted fit), `residuals` their relative residuals.
warn_solve_capped <- function(max_iterations, steps, residuals, call) {
  fits <- paste(ifelse(steps == 0L, "the unweighted fit", sprintf("reweighting step %d", steps)),
                collapse = ", ")
  shown <- paste(format(residuals, digits = 3), collapse = ", ")
  report <- sprintf("the sparse graph solve reached its cap of %d iterations in %s (relative residual %s)",
                    max_iterations, fits, shown)
  velmora_warn("{report}", "velmora_solve_warning", call, reports = report)
}

# Tuning arguments given for measures (`owners`) other than `method`.
warn_unused_tuning <- function(unused, owners, method, call) {
  velmora_warn(
    "{.arg {unused}} ha{?s/ve} no effect with {.arg method} {.val {method}}:
     {cli::qty(length(unused))}{?it tunes/they tune} only {.val {owners}}.",
    "velmora_unused_argument_warning", call, argument = unused)
}

# `assay` or `name` given for an input that has no assays or runs (`what`
# describes `x`).
warn_unused_container_arguments <- function(unused, what, call) {
  velmora_warn(
    "{.arg {unused}} ha{?s/ve} no effect for {.arg x} {what}: {.arg assay} names the assay of a
     SummarizedExperiment, {.arg name} the run stored in a SummarizedExperiment, ExpressionSet
     or EList (or read from a container given as {.arg reference}).",
    "velmora_unused_argument_warning", call, argument = unused)
}

# A BiocParallel backend given to a run that compares all pairs, which
# never uses one.
warn_backend_unused <- function(call) {
  velmora_warn(
    "{.arg BPPARAM} is used only with {.arg partners}: this run compares all pairs of samples
     in this R session. Give {.arg partners} to run the comparisons on the backend.",
    "velmora_backend_warning", call, argument = "BPPARAM", directory = NULL)
}

# A thread count in the environment that is not a whole number of at least 1.
warn_thread_variable <- function(variable, value) {
  velmora_warn(
    "{.envvar {variable}} is {.val {value}}, not a whole number of at least 1: velmora passes
     over it and takes its number of threads from {.envvar OMP_NUM_THREADS} or, without that,
     the processors it may use, within the CPUs of a Slurm job (see ?velmora_threads).",
    "velmora_thread_warning", call = NULL, variable = variable, value = value)
}

# The thread count (`decision`, from thread_decision()) and the inputs it
# was decided from (`inputs`, from thread_inputs()).
inform_threads <- function(decision, inputs) {
  shown <- function(value) if (is.null(value) || is.na(value)) "unset" else format(value)
  lines <- c(
    sprintf("velmora_threads(n) in this session: %s", shown(inputs$setting)),
    sprintf("%s: %s", names(inputs)[-(1:4)], vapply(inputs[-(1:4)], shown, "")),
    sprintf("processors this process may use (affinity): %d", inputs$affinity),
    sprintf("built with OpenMP: %s; in a forked child: %s",
            if (inputs$built_with_openmp) "yes" else "no", if (inputs$forked_child) "yes" else "no"))
  count <- decision$count
  decided_by <- decision$decided_by
  velmora_inform(c("velmora uses {count} thread{?s}, decided by: {decided_by}.",
                   stats::setNames(cli_escape(lines), rep(" ", length(lines)))),
                 "velmora_threads_message", count = count, decided_by = decided_by)
}

# Raw intensities of an EListRaw without a logarithm.
warn_nonpositive <- function(n, call) {
  velmora_warn(
    "The EListRaw's E has {n} value{?s} at or below zero, without a logarithm: missing (NA)
     from here on. limma::backgroundCorrect() with an {.arg offset} keeps such values.",
    "velmora_nonpositive_warning", call, argument = "x", count = n)
}

# Parts of a container that a run replaces: `earlier` those an earlier run
# of velmora() wrote, `foreign` those it did not.
inform_replace <- function(earlier, foreign) {
  parts <- c(if (length(earlier)) cli::format_inline("{earlier} of an earlier run"),
             if (length(foreign)) cli::format_inline("{foreign}, which velmora() did not write"))
  velmora_inform("Replacing {parts}.", "velmora_replace_message", earlier = earlier,
                 foreign = foreign)
}

# A run expected to take long, announced before it starts.
inform_cost <- function(seconds, n_samples) {
  expected <- format_seconds(seconds)
  velmora_inform(
    "This normalisation of {n_samples} samples is expected to take about {expected}.
     velmora() expects samples in columns and features in rows; transpose {.arg x} if it holds
     samples in rows. For thousands of samples, {.code partners = 20} compares each sample with
     about 20 others instead of all of them (see ?velmora, \"Large cohorts\").",
    "velmora_cost_message", seconds = seconds, samples = n_samples)
}

# Doubles cli's braces, so that text from a worker is shown as it is.
cli_escape <- function(text) gsub("}", "}}", gsub("{", "{{", text, fixed = TRUE), fixed = TRUE)

# Raises the one error of a run whose tasks did not all return estimates:
# the backend, what failed (`details`, named cli bullets) and, when the
# workers could not load velmora, the remedy.
abort_backend <- function(backend, details, unavailable, call) {
  velmora_abort(c(
    "Comparing samples failed ({backend}).",
    stats::setNames(cli_escape(details), names(details)),
    i = if (unavailable) {
      "The workers cannot load {.pkg velmora}: set {.envvar R_LIBS} to a library that holds it
       before R starts (a {.fn .libPaths} call in the session does not reach the workers),
       or install {.pkg velmora} in a library the workers search."
    }
  ), "velmora_backend_error", call, backend = backend)
}

# The error of a run whose tasks failed: the first failed task's error.
# Tasks that were not run once a task had failed are not counted.
abort_failed_tasks <- function(results, tasks, backend, call) {
  problems <- result_problems(results, tasks)
  returned <- !vapply(results, is.null, logical(1L))
  if (any(!is.na(problems) & returned)) problems[!returned] <- NA
  first <- which(!is.na(problems))[[1L]]
  abort_backend(backend, c(
    x = sprintf("Task %d of %d failed: %s", first, length(tasks), problems[[first]]),
    i = if (sum(!is.na(problems)) > 1L) sprintf("%d tasks failed.", sum(!is.na(problems)))
  ), unavailable = loading_failed(problems[!is.na(problems)]), call = call)
}

# The error of a batch run whose jobs failed: how each scheduler job ended
# (`endings`, one line each) and the directory `kept` where their logs are
# kept (NULL when none could be).
abort_failed_jobs <- function(endings, kept, unavailable, backend, call) {
  shown <- utils::head(endings, 5L)
  abort_backend(backend, c(
    stats::setNames(shown, rep("x", length(shown))),
    i = if (length(endings) > 5L) sprintf("%d more jobs failed.", length(endings) - 5L),
    i = if (!is.null(kept)) {
      sprintf("Their logs are kept in %s; remove it once you have read them.", kept)
    }
  ), unavailable = unavailable, call = call)
}

# A registry directory named by the param that exists already: velmora
# neither reuses nor removes a directory it did not create.
abort_registry_exists <- function(directory, backend, call) {
  abort_backend(backend, c(
    x = sprintf("The registry directory %s exists already.", directory),
    i = paste("A registry left by an earlier run can be removed once its jobs are gone",
              "(see ?velmora-backends, \"After a session died\"); or leave `file.dir` out of",
              "`registryargs`, and every run makes a directory of its own.")
  ), unavailable = FALSE, call = call)
}

# The jobs of a batch run are on the scheduler: their name, by which squeue
# or scancel find them, and the registry.
inform_jobs_submitted <- function(n_jobs, n_tasks, name, directory) {
  velmora_inform("Submitted {n_jobs} job{?s} named {.val {name}}; registry {.path {directory}}.",
                 "velmora_jobs_message", name = name, directory = directory, done = 0L,
                 tasks = n_tasks)
}

# How far the jobs of a batch run are, as a line of its own for a log file.
inform_jobs_progress <- function(counts, n_tasks, name, directory) {
  queued <- counts[[1L]]
  running <- counts[[2L]]
  done <- counts[[3L]]
  velmora_inform("Jobs: {queued} queued, {running} running, {done}/{n_tasks} tasks done.",
                 "velmora_jobs_message", name = name, directory = directory, done = done,
                 tasks = n_tasks)
}

# A batchtools registry that velmora could not remove, with batchtools' reason.
warn_registry_left <- function(directory, reason) {
  velmora_warn(c("velmora could not remove its batchtools registry {.path {directory}}.",
                 i = cli_escape(reason)), "velmora_backend_warning", call = NULL,
               argument = "BPPARAM", directory = directory)
}
