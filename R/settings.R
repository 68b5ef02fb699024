# The settings of a run: every argument that changes its result, checked,
# by name. velmora() keeps them in its fit, so that
# do.call(velmora, c(list(x), fit$settings)) repeats the run, and the
# routines take their arguments from them by name; pairwise_differences()
# and central_tendency() check their arguments with the same rules.

# The five measures.
measures <- c("mode", "median", "mean", "trimmedmean", "madmean")

# velmora()'s measure when none is given. The mode follows the unchanged
# majority of the features within a group of samples. Between clusters the
# representatives are averages, whose unchanged features scatter so little
# that the mode's binned density leaves their alignment a few hundredths
# off, which the tests of a study of hundreds of samples call; the
# MAD-trimmed mean's window of one MAD does not (bench/scenarios.R).
default_measure <- function(clusters) {
  if (length(unique(clusters)) >= 2L) "madmean" else "mode"
}

# The settings of a measure from `arguments`, the named arguments of an
# exported function called as `call`: `method`, `min_value_count`, that
# measure's tuning arguments and `na_mode`. A tuning argument of another
# measure that the user gave is named in a warning, as it has no effect.
measure_settings <- function(arguments, call) {
  method <- check_method(arguments$method, call)
  given <- if (is.call(call)) argument_names(call, get(as.character(call[[1L]]), mode = "function"))
  unused <- setdiff(intersect(given, unlist(lapply(tuning_checks, names))),
                    names(tuning_checks[[method]]))
  if (length(unused) > 0L) {
    owners <- names(tuning_checks)[vapply(tuning_checks, function(checks) {
      any(unused %in% names(checks))
    }, NA)]
    warn_unused_tuning(unused, owners, method, call)
  }
  c(list(method = method), tuning_settings(method, arguments, call),
    list(min_value_count = check_count(arguments$min_value_count, "min_value_count", 1, call),
         na_mode = check_na_mode(arguments$na_mode, call)))
}

# The tuning arguments of each measure that has any, each with its check
# against the range the library accepts.
tuning_checks <- list(
  trimmedmean = list(
    trim = function(value, call) check_number(value, "trim", 0, 0.5, call, below_upper = TRUE)
  ),
  madmean = list(
    threshold_std = function(value, call) check_number(value, "threshold_std", 0.1, 50, call)
  ),
  mode = list(
    n_bin = function(value, call) check_count(value, "n_bin", 25, call, upper = 10000),
    adjust = function(value, call) check_number(value, "adjust", 0.05, 5, call),
    kernel_width_in_sd = function(value, call) {
      check_number(value, "kernel_width_in_sd", 1, 6, call)
    },
    bandwidth_method = function(value, call) {
      check_choice(value, "bandwidth_method", c("nrd", "nrd_fast", "nrd_fastest"), call)
    },
    mode_frac_maxdens = function(value, call) check_number(value, "mode_frac_maxdens", 0.3, 1, call)
  )
)

# The tuning arguments of `method`, checked, by name.
tuning_settings <- function(method, arguments, call) {
  checks <- tuning_checks[[method]]
  Map(function(check, arg) check(arguments[[arg]], call), checks, names(checks))
}

# The settings of velmora() on `data` (anything with the columns of `x`) by
# `design`: those of the measure, the cluster labels in the order of the
# columns, `niter_irls`, `partners` and the design itself, which the engine
# follows. The fit keeps all but the design, which `partners` and
# `reference` decide again when the settings are replayed.
velmora_settings <- function(arguments, data, design, call) {
  clusters <- check_clusters(arguments$clusters, data, call)
  if (is.null(arguments$method)) arguments$method <- default_measure(clusters)
  settings <- measure_settings(arguments, call)
  settings["clusters"] <- list(clusters)
  settings$niter_irls <- check_count(arguments$niter_irls, "niter_irls", 0, call)
  settings["partners"] <- list(check_partners(arguments$partners, call))
  settings["features"] <- list(check_features(arguments$features, data, call))
  settings$design <- design
  settings
}

# The arguments `routine` takes from `settings`, by name.
routine_settings <- function(routine, settings) {
  settings[intersect(names(formals(routine)), setdiff(names(settings), "clusters"))]
}
