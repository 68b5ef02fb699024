# Slow references of the estimators, written with R's own functions. Each
# takes the values as given; non-finite ones are set aside where the kernel
# sets them aside.

# Slow reference: R's own trimmed mean also cuts floor(n * trim) values from
# each end; missing values are set aside first.
trimmedmean_reference <- function(x, trim, min_value_count) {
  x <- x[is.finite(x)]
  if (length(x) < min_value_count) return(NaN)
  mean(x, trim = trim)
}

# Slow reference: the mean of the finite values within threshold_std scaled
# MADs of the median, or the median itself when that window is (nearly) empty
# of width or the sample has at most three values.
madmean_reference <- function(x, threshold_std, min_value_count) {
  x <- x[is.finite(x)]
  n <- length(x)
  if (n < min_value_count) return(NaN)
  med <- median(x)
  if (n <= 3) return(med)
  s <- median(abs(x - med)) * 1.4826 * threshold_std
  lower <- med - s
  upper <- s + med
  if (upper - lower < 1e-05) return(med)
  mean(x[lower <= x & x <= upper])
}

# Slow reference of the density mode over the values `v` that span the grid
# from `lower` to `upper`; samples of at most 49 usable values widen the grid
# by the magnitude of each bound.
mode_reference <- function(v, lower, upper, n, scale, mode_frac_maxdens = 1, n_bin = 200L,
                           adjust = 1, kernel_width_in_sd = 3) {
  if (upper - lower < 1e-05) return((upper + lower) * 0.5)
  if (n <= 49) {
    lower <- lower - 0.3 * abs(lower)
    upper <- upper + 0.4 * abs(upper)
  }
  step <- (upper - lower) / (n_bin - 1)
  bandwidth <- length(v)^-0.2 * (1.06 * scale) * adjust
  density <- density_reference(binning_reference(v, lower, upper - lower, n_bin),
                               kernel_reference(bandwidth, length(v), kernel_width_in_sd, step))
  lower + (peak_reference(density, mode_frac_maxdens) + 0.5) * step
}

# The density mode by "nrd_fastest" of finite values: the grid spans the
# whole sample and the scale is its standard deviation; five values or
# fewer give their median.
fastest_mode_reference <- function(v) {
  if (length(v) <= 5) return(median(v))
  mode_reference(v, min(v), max(v), length(v), sd(v))
}
