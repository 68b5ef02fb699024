# Cohorts whose trouble is known: `samples` samples in two conditions of
# equal size with random offsets and 20 % of the values missing below a
# detection limit, and optionally a share `changed` of the features raised
# in the second condition only ("one-sided") or raised and lowered
# ("two-sided"), or one sample in trouble: s07's values shuffled across all
# the features (a swapped file, "outlier") or over 40 % of them
# ("scrambled").
known_cohort <- function(trouble = c("none", "one-sided", "two-sided", "outlier", "scrambled"),
                         seed = 1, n = 3000, samples = 16, changed = 0.25) {
  trouble <- match.arg(trouble)
  set.seed(seed)
  x <- matrix(stats::rnorm(n, 20, 2), n, samples) +
    matrix(stats::rnorm(n * samples, sd = 0.3), n, samples)
  colnames(x) <- sprintf("s%02d", seq_len(samples))
  second <- seq_len(samples) > samples / 2
  if (trouble %in% c("one-sided", "two-sided")) {
    raised <- sample(n, n * changed)
    sign <- if (trouble == "one-sided") 1 else sample(c(-1, 1), length(raised), replace = TRUE)
    x[raised, second] <- x[raised, second] + sign * stats::runif(length(raised), 0.5, 2)
  }
  if (trouble == "outlier") x[, "s07"] <- x[sample(n), "s07"]
  if (trouble == "scrambled") {
    rows <- sample(n, 0.4 * n)
    x[rows, "s07"] <- x[sample(rows), "s07"]
  }
  x <- x + rep(stats::rnorm(samples, sd = 0.5), each = n)
  x[x < stats::quantile(x, 0.2)] <- NA
  x
}

# The conditions of a known cohort.
known_conditions <- function(samples = 16) rep(c("a", "b"), each = samples / 2)
