measures <- c("mean", "median", "trimmedmean", "madmean", "mode")

# The pairwise routine of a measure; trim is 0.2 throughout.
pairdiff <- function(measure, x, cols = NULL, min_value_count = 1L, threshold_std = 3,
                     mode = list(200L, 1, 3, "nrd", 1), na_mode = "present") {
  switch(measure,
    mean = routine("pairdiff_mean", x, cols, min_value_count, na_mode),
    median = routine("pairdiff_median", x, cols, min_value_count, na_mode),
    trimmedmean = routine("pairdiff_trimmedmean", x, cols, min_value_count, 0.2, na_mode),
    madmean = routine("pairdiff_madmean", x, cols, min_value_count, threshold_std, na_mode),
    mode = do.call(routine, c(list("pairdiff_mode", x, cols, min_value_count), unname(mode),
                              list(na_mode)))
  )
}

# Messages of the parameter checks that the pairwise and normalisation
# routines run.
check_message <- list(
  min_value_count = "'min_value_count' must be a finite integer >= 1",
  na_mode = "'na_mode' must be either of; unchecked , present , check",
  trim = paste0("'trim' must be a finite number >= 0 and < 0.5. At/near 0.5 you will remove ",
                "all data (~50% from low- and high-end) ! Typical values are 0.1~0.3"),
  threshold_std = paste0("'threshold_std' parameter for MAD-trimmed mean must be a finite ",
                         "number >= 0.1 and <= 50"),
  n_bin = paste0("'n_bin' parameter for density computation must be a finite integer >= 25 ",
                 "and <= 10000"),
  adjust = paste0("'adjust' parameter for density computation must be a finite number >= ",
                  "0.05 and <= 5"),
  kernel_width_in_sd = paste0("'kernel_width_in_sd' parameter for density computation must ",
                              "be a finite number >= 1 and <= 6"),
  mode_frac_maxdens = paste0("'mode_frac_maxdens' parameter for density computation must be ",
                             "a finite number >= 0.3 and <= 1"),
  bandwidth_method = "'bandwidth_method' must be either of; nrd , nrd_fast , nrd_fastest",
  shape = "data matrix must have at least 2 columns and rows",
  cols = "'cols' may not contain duplicates",
  clusters = paste0("'clusters' must be NULL, indicating there are no clusters / sample ",
                    "groups, or a vector with positive integers of same length as the number ",
                    "of columns in x"),
  niter_irls = "'niter_irls' parameter must be an integer >= 0"
)

# Expects routine `name` to run its checks in the order of `steps`: each
# step is made to fail together with every later one, and its own message
# must be the one reported. `valid` holds the routine's arguments in order,
# named; a step is list(argument name, bad value, message name).
expect_check_order <- function(name, valid, steps) {
  for (k in seq_along(steps)) {
    args <- valid
    for (step in steps[k:length(steps)]) args[step[[1]]] <- list(step[[2]])
    expect_cpp_error(do.call(routine, c(list(name), unname(args))),
                     check_message[[steps[[k]][[3]]]])
  }
}

# Slow reference of a pairwise matrix: `estimate` (an R estimator) applied
# to the finite differences of every pair, in the lower triangle, negated in
# the upper one.
ref_pairdiff <- function(x, cols, estimate, min_value_count) {
  if (is.null(cols)) cols <- seq_len(ncol(x))
  p <- matrix(0, length(cols), length(cols))
  for (r in seq_along(cols)[-1]) {
    for (s in seq_len(r - 1)) {
      d <- x[, cols[r]] - x[, cols[s]]
      d <- d[is.finite(d)]
      v <- if (length(d) < min_value_count) NaN else estimate(d)
      p[r, s] <- v
      p[s, r] <- -v
    }
  }
  p
}
