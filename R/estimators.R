#' Robust central tendency of one vector
#'
#' Estimates the centre of a numeric vector with one of the five measures
#' that velmora uses for the differences between two samples: the mean, the
#' median, a trimmed mean, a MAD-trimmed mean or the mode of a Gaussian
#' kernel density estimate.
#'
#' The measures, from the least to the most robust against values that do
#' not belong to the bulk:
#' \describe{
#'   \item{`"mean"`}{the arithmetic mean.}
#'   \item{`"median"`}{the median; breaks down only when half the values are
#'     off.}
#'   \item{`"trimmedmean"`}{the mean after cutting `floor(n * trim)` values
#'     from each end.}
#'   \item{`"madmean"`}{the mean of the values within `threshold_std` scaled
#'     median absolute deviations (MAD times 1.4826) of the median.}
#'   \item{`"mode"`}{the location of the highest point of a Gaussian kernel
#'     density estimate, computed on a grid of `n_bin` points over the sample
#'     without its tails; it stays with the largest group of values even when
#'     more than half of them lie elsewhere. With five values or fewer it is
#'     the median.}
#' }
#'
#' Missing values are `NA`, `NaN`, `Inf` and `-Inf` alike. With too few
#' usable values (fewer than `min_value_count`) the result is `NaN`.
#'
#' @param x A numeric vector (integer or double). A matrix counts as the
#'   vector of its elements.
#' @param method The measure: `"median"` (the default), `"mean"`,
#'   `"trimmedmean"`, `"madmean"` or `"mode"`. The median is the default
#'   because it needs no tuning, is cheap, and tolerates up to half the
#'   values being off; see Details for the others.
#' @param min_value_count The fewest usable values for which an estimate is
#'   made; below it the result is `NaN`. The default 1 answers whenever any
#'   value is there, as `median(x, na.rm = TRUE)` does.
#' @param na_mode How missing values are handled: `"check"` (the default)
#'   looks for them and sets them aside if there are any; `"present"` sets
#'   them aside without looking; `"unchecked"` promises there are none and
#'   skips all screening (with missing values present the result is then
#'   undefined). `"check"` is the default because its scan costs one pass
#'   over the data and can never give a wrong answer.
#' @param trim For `"trimmedmean"`: the fraction cut from each end, at least
#'   0 and below 0.5. The default 0.2 is the usual robust choice: it keeps
#'   the middle 60 % and withstands 20 % stray values on either side.
#' @param threshold_std For `"madmean"`: the half-width of the window around
#'   the median, in scaled MADs, between 0.1 and 50. The default 3 keeps
#'   99.7 % of a normal sample and drops gross outliers.
#' @param n_bin For `"mode"`: the number of grid points of the density, 25 to
#'   10000. The default 200 resolves the mode to half a percent of the
#'   sample's central range; the values are binned first, so the density
#'   work depends on `n_bin` and not on the number of values.
#' @param adjust For `"mode"`: a factor on the bandwidth, 0.05 to 5. The
#'   default 1 uses the rule-of-thumb bandwidth unchanged.
#' @param kernel_width_in_sd For `"mode"`: where the Gaussian kernel is cut
#'   off, in bandwidths, 1 to 6. The default 3 keeps 99.7 % of its mass.
#' @param bandwidth_method For `"mode"`: `"nrd"` (the default) sets the tails
#'   aside and scales the bandwidth by the smaller of the standard deviation
#'   and the interquartile range / 1.34 (Silverman's rule, robust to heavy
#'   tails); `"nrd_fast"` sets the tails aside too but uses the standard
#'   deviation only; `"nrd_fastest"` keeps the tails and uses the standard
#'   deviation of all values. The default is the most robust of the three.
#' @param mode_frac_maxdens For `"mode"`: the mode is the weighted centre of
#'   the region around the highest grid point whose density stays above this
#'   fraction of the maximum, between 0.3 and 1 (1 takes the highest grid
#'   point alone). The default 0.7 trades noise against robustness. In
#'   simulations with 3000 normal values of sd 1.4, the estimate scattered
#'   with sd 0.18 at 1, 0.05 at 0.7 and 0.04 at 0.5 (the median: 0.03); with
#'   45 % of 3000 values (sd 0.42) shifted by 1.5, it moved by 0.02 at 0.9,
#'   0.03 at 0.7 and 0.12 at 0.5 (the median: 0.54).
#'
#' @return A single number; `NaN` when there are fewer than
#'   `min_value_count` usable values.
#'
#' @seealso [pairwise_differences()] applies the same measures to every pair
#'   of columns of a matrix, and [velmora()] normalises a matrix with them.
#' @export
#' @examples
#' x <- c(rnorm(200, mean = 10), rep(NA, 20), rnorm(60, mean = 40))
#' central_tendency(x)
#' central_tendency(x, "mean")
#' central_tendency(x, "trimmedmean", trim = 0.3)
#' central_tendency(x, "madmean", threshold_std = 2)
#' central_tendency(x, "mode")
#' central_tendency(c(NA, 1), min_value_count = 2)
central_tendency <- function(x, method = c("median", "mean", "trimmedmean", "madmean", "mode"),
                             min_value_count = 1L, na_mode = "check", trim = 0.2,
                             threshold_std = 3, n_bin = 200L, adjust = 1,
                             kernel_width_in_sd = 3, bandwidth_method = "nrd",
                             mode_frac_maxdens = 0.7) {
  arguments <- as.list(environment())
  call <- user_call("central_tendency")
  settings <- measure_settings(arguments, call)
  if (!is.numeric(x) || is.object(x)) abort_input("x", "a numeric vector", x, call)
  if (length(x) >= max_vector_length) {
    abort_input("x", "a vector of fewer than 2^31 values", x, call,
                not = sprintf("one of %s", format(length(x), scientific = FALSE)))
  }
  routine <- routines$vector[[settings$method]]
  call_routine("vector", settings$method, c(list(x = x), routine_settings(routine, settings)),
               call)
}
