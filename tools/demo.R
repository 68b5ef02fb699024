# The demonstration: a simulated omics experiment with known sample shifts,
# normalised with each of the five measures.
#
# Usage: Rscript tools/demo.R [picture.png]
# The picture goes to the file given, or to velmora-demo.png in the
# system's temporary directory.
suppressPackageStartupMessages(library(velmora))

args <- commandArgs(trailingOnly = TRUE)
picture <- if (length(args) >= 1L) args[[1L]] else
  file.path(dirname(tempdir()), "velmora-demo.png")

# --- The data -------------------------------------------------------------
# 4000 features (log2 intensities) in 36 samples, three biological groups of
# 12. A quarter of the features are truly up in group B and a sixth truly
# down in group C: the normalisation must not take these for technical
# shifts. Each sample then gets a known technical shift, and 15 % of the
# values go missing, more often for low-abundance features.
set.seed(2024)
n_features <- 4000L
groups <- rep(c("A", "B", "C"), each = 12L)
n_samples <- length(groups)
samples <- sprintf("%s%02d", groups, seq_len(n_samples))

abundance <- stats::rnorm(n_features, mean = 22, sd = 2)
x <- matrix(abundance, n_features, n_samples, dimnames = list(NULL, samples)) +
  matrix(stats::rnorm(n_features * n_samples, sd = 0.3), n_features, n_samples)
up_in_b <- sample(n_features, n_features / 4)
down_in_c <- sample(n_features, n_features / 6)
x[up_in_b, groups == "B"] <- x[up_in_b, groups == "B"] + 1.5
x[down_in_c, groups == "C"] <- x[down_in_c, groups == "C"] - 1.2

true_shift <- round(stats::runif(n_samples, -1.5, 1.5), 2)
names(true_shift) <- samples
x <- x + rep(true_shift, each = n_features)

missing_weight <- rep(stats::plogis(20 - abundance), n_samples)
missing <- sample(length(x), round(0.15 * length(x)), prob = missing_weight)
x[missing] <- NA

cat(sprintf("Data: %d features x %d samples in 3 groups (%s), %.1f %% missing.\n",
            n_features, n_samples,
            paste(sprintf("%s: %d", unique(groups), table(groups)), collapse = ", "),
            100 * mean(is.na(x))))
cat("25 % of the features are up by 1.5 in group B, 17 % down by 1.2 in group C;\n")
cat("noise sd 0.3 per value. Every sample carries a known shift in [-1.5, 1.5].\n\n")

# --- Normalisation with each measure -------------------------------------
methods <- c("median", "mean", "trimmedmean", "madmean", "mode")
centred <- function(v) v - mean(v)
fits <- list()
seconds <- numeric()
for (method in methods) {
  timing <- system.time(fits[[method]] <- velmora(x, method, clusters = groups))
  seconds[[method]] <- timing[["elapsed"]]
}

# Offsets are fixed only up to one common constant, so both sides are centred.
recovered <- vapply(fits, function(fit) centred(fit$offsets), numeric(n_samples))
shown <- cbind(true = centred(true_shift), recovered)
cat("True shifts against recovered offsets (both centred), per sample:\n")
print(round(shown, 3))

errors <- recovered - centred(true_shift)
cat("\nPer measure: recovery error and time taken\n")
report <- data.frame(
  measure = methods,
  max_abs_error = round(apply(abs(errors), 2L, max), 3),
  rms_error = round(sqrt(colMeans(errors^2)), 3),
  seconds = round(seconds, 3),
  row.names = NULL
)
print(report, row.names = FALSE)
threads <- Sys.getenv("OMP_NUM_THREADS")
cat(sprintf("\nTotal time: %.2f s for %d normalisations (OMP_NUM_THREADS %s).\n",
            sum(seconds), length(methods),
            if (nzchar(threads)) paste("=", threads) else "unset: the OpenMP default"))
close <- report$measure[report$max_abs_error < 0.1]
cat(sprintf("Within 0.1 of every true shift: %s. The others are pulled by the features\n",
            paste(close, collapse = ", ")))
cat("that truly differ between the groups.\n\n")

print(fits[["median"]])

# --- The picture ----------------------------------------------------------
grDevices::png(picture, width = 1600, height = 1100, res = 120)
plot(fits[["median"]])
invisible(grDevices::dev.off())
cat(sprintf("\nWrote the before/after picture to %s\n", normalizePath(picture)))
