# Where large values stop giving the right offsets. The offsets of x * s,
# divided by s, should be those of x: the measures and the graph solve are
# equivariant under scaling, except for the absolute constants of the
# reweighting (1e-4) and of the narrow windows (1e-5), which make log
# intensities (magnitude 1e1) differ slightly from any rescaling that
# dwarfs them. So each rescaled fit is compared with the fit of x rescaled
# to a largest value of 1e4, where those constants no longer count, and
# the table also shows the difference from x itself ("x" row). For each
# magnitude of the largest value: the worst difference over the five
# measures, with and without clusters, all pairs and `partners`, and the
# seeds. Values beyond the accepted bound are refused ("refused").
#
#   VELMORA_NUM_THREADS=1 R_LIBS=<library> Rscript bench/magnitude.R
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))

measures <- c("median", "mean", "trimmedmean", "madmean", "mode")
seeds <- sized(1:2, 1)
decades <- sized(c(1:30, seq(40, 90, by = 10), 99), c(4, 10, 15, 20, 40))
reference_decade <- 4

# One data set: 400 log intensities x 12 samples, two clusters, shifted,
# 10 % missing.
data_set <- function(seed) {
  set.seed(seed)
  x <- data_matrix(400, 12, missing = 0.1, mean = 20) +
    rep(rnorm(12, sd = 0.5), each = 400)
  x
}
clusters <- rep(1:2, each = 6)

offsets_of <- function(x, method, clustered, partners) {
  fit <- suppressMessages(suppressWarnings(
    velmora(x, method, clusters = if (clustered) clusters, partners = partners)))
  fit$offsets
}

banner("offsets of x * s / s against those of x")
cat(sprintf("velmora %s, R %s\n", packageVersion("velmora"), getRversion()))
rows <- list()
for (seed in seeds) {
  x <- data_set(seed)
  for (method in measures) for (clustered in c(FALSE, TRUE)) for (partners in list(NULL, 4L)) {
    rescaled <- function(d) {
      s <- 10^d / max(abs(x), na.rm = TRUE)
      tryCatch(offsets_of(x * s, method, clustered, partners) / s, error = function(e) NULL)
    }
    reference <- rescaled(reference_decade)
    rows[[length(rows) + 1L]] <- data.frame(
      magnitude = -1, method = method, clustered = clustered, partners = !is.null(partners),
      seed = seed, difference = max(abs(offsets_of(x, method, clustered, partners) - reference)))
    for (d in decades) {
      scaled <- rescaled(d)
      rows[[length(rows) + 1L]] <- data.frame(
        magnitude = d, method = method, clustered = clustered, partners = !is.null(partners),
        seed = seed, difference = if (is.null(scaled)) NA else max(abs(scaled - reference)))
    }
  }
}
results <- do.call(rbind, rows)
worst <- aggregate(difference ~ magnitude, results, max, na.action = na.pass)
by_method <- aggregate(difference ~ magnitude + method, results, max, na.action = na.pass)
table <- reshape(by_method, idvar = "magnitude", timevar = "method", direction = "wide")
names(table) <- sub("difference.", "", names(table), fixed = TRUE)
table$worst <- worst$difference[match(table$magnitude, worst$magnitude)]
table$magnitude <- ifelse(table$magnitude < 0, "x", sprintf("1e%d", table$magnitude))
numeric_columns <- vapply(table, is.numeric, NA)
table[numeric_columns] <- lapply(table[numeric_columns], function(v)
  ifelse(is.na(v), "refused", format(signif(v, 2), scientific = TRUE)))
print(table, row.names = FALSE)
first_wrong <- min(c(Inf, worst$magnitude[worst$magnitude > reference_decade &
                                             !is.na(worst$difference) & worst$difference > 1e-3]))
cat(sprintf("\nfirst magnitude whose worst difference exceeds 1e-3: 1e%s\n", first_wrong))
