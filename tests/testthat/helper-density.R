# Slow references of the density on a grid. Grid indices are 0-based, as the
# kernels return them.
binning_reference <- function(values, grid_start, grid_range, n_bin) {
  step <- grid_range / (n_bin - 1)
  binned <- numeric(n_bin)
  for (p in (values - grid_start) * (1 / step)) {
    if (p < 0) {
      binned[1] <- binned[1] + 1
    } else if (p >= n_bin - 1) {
      binned[n_bin] <- binned[n_bin] + 1
    } else {
      j <- floor(p)
      binned[j + 1:2] <- binned[j + 1:2] + c(1 - (p - j), p - j)
    }
  }
  binned
}

kernel_reference <- function(bandwidth, n_values, kernel_width_in_sd, grid_step) {
  m <- min(ceiling(bandwidth * kernel_width_in_sd / grid_step), n_values - 1)
  offsets <- if (m == 0) 0 else (-m:m) * grid_step / bandwidth
  exp(-0.5 * offsets^2) / 2.5066282746310007
}

density_reference <- function(binned, kernel) {
  h <- length(kernel) %/% 2
  vapply(seq_along(binned), function(i) {
    g <- i - h + seq_along(kernel) - 1
    inside <- g >= 1 & g <= length(binned)
    sum(binned[g[inside]] * kernel[inside])
  }, numeric(1))
}

# The first highest grid point, or the density-weighted centre of the run of
# grid points around it that stay above mode_frac_maxdens of its height.
peak_reference <- function(density, mode_frac_maxdens) {
  top <- which.max(density)
  if (mode_frac_maxdens >= 1) return(top - 1)
  above <- density > mode_frac_maxdens * density[top]
  first <- top
  while (first > 1 && above[first - 1]) first <- first - 1
  last <- top
  while (last < length(density) && above[last + 1]) last <- last + 1
  region <- first:last
  sum(density[region] * (region - 1)) / sum(density[region])
}
