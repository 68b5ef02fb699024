# Cohorts whose trouble is known: 16 samples in two groups of 8 with random
# offsets and 20 % of the values missing below a detection limit, and
# optionally a quarter of the features raised in the second group only
# (one-sided changes) or the values of s07 shuffled across the features (a
# swapped file).
known_cohort <- function(trouble = c("none", "one-sided", "outlier"), seed = 1, n = 3000) {
  trouble <- match.arg(trouble)
  set.seed(seed)
  x <- matrix(stats::rnorm(n, 20, 2), n, 16) + matrix(stats::rnorm(n * 16, sd = 0.3), n, 16)
  colnames(x) <- sprintf("s%02d", 1:16)
  if (trouble == "one-sided") {
    raised <- sample(n, n / 4)
    x[raised, 9:16] <- x[raised, 9:16] + stats::runif(length(raised), 0.5, 2)
  }
  if (trouble == "outlier") x[, "s07"] <- x[sample(n), "s07"]
  x <- x + rep(stats::rnorm(16, sd = 0.5), each = n)
  x[x < stats::quantile(x, 0.2)] <- NA
  x
}
