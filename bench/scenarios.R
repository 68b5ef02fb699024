# Which measure to use: every measure of velmora, with and without the
# conditions as clusters, against the normalisations a limma user reaches
# for, on simulated experiments whose sample offsets and changed features
# are known. Each method is judged by the error of its offsets and by what
# a limma analysis of its result calls.
#
#   Rscript bench/scenarios.R              from the repository root
#   VELMORA_BENCH_QUICK=1 Rscript ...      two seeds and small sizes, to check the script
#   VELMORA_BENCH_SEEDS=10 Rscript ...     more seeds
#
# Prints, for each scenario and method, the means over the seeds of
# - offset RMSE: the root mean square difference between the true and the
#   estimated sample offsets, both centred (for limma's methods, which do
#   not subtract one value per sample, the median over features of what the
#   method removed from the sample);
# - FDP: the false-discovery proportion of limma's calls at a BH-adjusted
#   p-value below 0.05 (0 when nothing is called);
# - power: the share of the changed features that limma calls;
# then each method's worst scenario by each score. The results are kept in
# bench/results/scenarios-<time>.rds.
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(limma))

n_seeds <- as.integer(Sys.getenv("VELMORA_BENCH_SEEDS", sized("5", "2")))
n_features <- sized(2000L, 500L)

# An experiment: two conditions of equal size, a loading offset per sample,
# features raised (one-sided) or raised and lowered (two-sided) in the
# second condition, measurement noise, optionally a per-feature batch
# effect, outlying samples and values lost below a detection limit.
scenario <- function(samples = 16L, features = n_features, changed = 0.1, one_sided = FALSE,
                     below_limit = 0, outliers = 0L, batches = 1L) {
  list(samples = samples, features = features, changed = changed, one_sided = one_sided,
       below_limit = below_limit, outliers = outliers, batches = batches)
}

scenarios <- list(
  "no change" = scenario(changed = 0),
  "two-sided 10 %" = scenario(changed = 0.1),
  "two-sided 30 %" = scenario(changed = 0.3),
  "one-sided 25 %" = scenario(changed = 0.25, one_sided = TRUE),
  "one-sided 40 %" = scenario(changed = 0.4, one_sided = TRUE),
  "20 % missing" = scenario(below_limit = 0.2),
  "40 % missing" = scenario(below_limit = 0.4),
  "one-sided 25 %, 20 % missing" = scenario(changed = 0.25, one_sided = TRUE, below_limit = 0.2),
  "2 outlier samples" = scenario(outliers = 2L),
  "6 samples" = scenario(samples = 6L),
  # At 2000 features the 16 methods on all pairs of 200 samples would take
  # about as long as every other scenario together; 500 features keep the
  # run short and still give every pair hundreds of differences.
  "200 samples" = scenario(samples = 200L, features = sized(500L, 200L)),
  "3 batches" = scenario(batches = 3L)
)

simulate <- function(experiment, seed) {
  set.seed(seed)
  n <- experiment$features
  m <- experiment$samples
  group <- factor(rep(c("control", "treated"), each = m / 2))
  batch <- factor(rep_len(seq_len(experiment$batches), m))
  is_changed <- seq_len(n) <= round(experiment$changed * n)
  size <- runif(n, 0.5, 2)
  sign <- if (experiment$one_sided) 1 else sample(c(-1, 1), n, replace = TRUE)
  truth <- ifelse(is_changed, sign * size, 0)
  loading <- rnorm(m, sd = 0.7)
  noise_sd <- rep(0.3, m)
  # A failed injection: far less material and a noisy run, one per condition.
  if (experiment$outliers > 0) {
    odd <- round(seq(1, m, length.out = experiment$outliers))
    loading[odd] <- loading[odd] + c(-3, 2.5)[seq_along(odd)]
    noise_sd[odd] <- 1
  }
  values <- rnorm(n, mean = 23, sd = 2) + outer(truth, group == "treated") +
    rep(loading, each = n) + matrix(rnorm(n * m, sd = rep(noise_sd, each = n)), n, m)
  if (experiment$batches > 1) {
    values <- values + matrix(rnorm(n * experiment$batches, sd = 0.3), n)[, as.integer(batch)]
  }
  # Lost below a detection limit with a little fuzz: the limit is set so that
  # the given share of values is lost.
  if (experiment$below_limit > 0) {
    fuzz <- rnorm(length(values), sd = 0.5)
    limit <- quantile(values - fuzz, experiment$below_limit)
    values[values - fuzz < limit] <- NA
  }
  dimnames(values) <- list(sprintf("f%05d", seq_len(n)), sprintf("s%03d", seq_len(m)))
  list(values = values, group = group, batch = batch, truth = truth, loading = loading)
}

# Every method returns the normalised matrix and one offset per sample.
velmora_method <- function(method, with_clusters, ...) {
  function(data) {
    clusters <- if (with_clusters) data$group
    fit <- velmora(data$values, method = method, clusters = clusters, ...)
    list(normalised = fit$normalised, offsets = fit$offsets)
  }
}
removed <- function(data, normalised) {
  list(normalised = normalised,
       offsets = matrixStats::colMedians(data$values - normalised, na.rm = TRUE))
}
measures <- c("median", "mean", "trimmedmean", "madmean", "mode")
methods <- c(
  setNames(lapply(measures, velmora_method, with_clusters = FALSE), measures),
  list("madmean, threshold_std = 1" = velmora_method("madmean", FALSE, threshold_std = 1)),
  setNames(lapply(measures, velmora_method, with_clusters = TRUE),
           paste(measures, "+ clusters")),
  list("madmean, threshold_std = 1 + clusters" = velmora_method("madmean", TRUE,
                                                                 threshold_std = 1)),
  list(
    "column-median centring" = function(data) {
      offsets <- matrixStats::colMedians(data$values, na.rm = TRUE)
      list(normalised = sweep(data$values, 2, offsets), offsets = offsets)
    },
    "limma scale" = function(data) removed(data, normalizeBetweenArrays(data$values, "scale")),
    "limma quantile" = function(data) {
      removed(data, normalizeBetweenArrays(data$values, "quantile"))
    },
    "limma cyclic loess" = function(data) removed(data, normalizeCyclicLoess(data$values))
  )
)

centred <- function(v) v - mean(v, na.rm = TRUE)

judge <- function(result, data) {
  design <- if (nlevels(data$batch) > 1) {
    model.matrix(~ data$group + data$batch)
  } else {
    model.matrix(~ data$group)
  }
  tested <- suppressWarnings(eBayes(lmFit(result$normalised, design)))
  adjusted <- p.adjust(tested$p.value[, 2], "BH")
  called <- which(adjusted < 0.05)
  changed <- data$truth != 0
  c(rmse = sqrt(mean((centred(result$offsets) - centred(data$loading))^2)),
    fdp = if (length(called) > 0) mean(!changed[called]) else 0,
    power = if (any(changed)) sum(changed[called]) / sum(changed) else NA_real_)
}

banner(sprintf("scenarios: %d seeds, %s", n_seeds, if (quick) "quick" else "full"))
cat(sprintf("velmora %s, limma %s, R %s, %d cores, velmora threads %d, %s\n",
            packageVersion("velmora"), packageVersion("limma"), getRversion(),
            parallel::detectCores(), velmora_threads(), format(Sys.time(), tz = "UTC",
                                                                usetz = TRUE)))
started <- Sys.time()
rows <- list()
for (name in names(scenarios)) {
  scenario_started <- Sys.time()
  for (seed in seq_len(n_seeds)) {
    data <- simulate(scenarios[[name]], seed)
    for (method in names(methods)) {
      score <- judge(methods[[method]](data), data)
      rows[[length(rows) + 1]] <- data.frame(scenario = name, seed = seed, method = method,
                                             t(score), check.names = FALSE)
    }
  }
  cat(sprintf("  %-30s %6.1f s, load %s\n", name,
              as.numeric(difftime(Sys.time(), scenario_started, units = "secs")),
              load_average()))
}
results <- do.call(rbind, rows)

# Methods in rows, scenarios in columns; power is undefined without changes.
wide <- function(score) {
  table <- tapply(results[[score]], list(results$method, results$scenario), mean)
  kept <- names(scenarios)
  if (score == "power") kept <- setdiff(kept, "no change")
  table[names(methods), kept, drop = FALSE]
}
worst <- function(score) {
  table <- wide(score)
  # Power is worst at its lowest, the errors at their highest.
  pick <- if (score == "power") which.min else which.max
  at <- apply(table, 1, pick)
  data.frame(worst = table[cbind(seq_len(nrow(table)), at)], scenario = colnames(table)[at],
             mean = rowMeans(table), row.names = rownames(table))
}
# Each table is printed twice: for the console, and as Markdown for
# bench/README.md.
show <- function(title, table, digits = 3) {
  cat("\n", title, "\n", sep = "")
  print(round(table, digits), right = TRUE)
  markdown(format(round(table, digits), nsmall = digits))
}
markdown <- function(table) {
  cells <- cbind(rownames(table), as.matrix(table))
  header <- c("", colnames(table))
  cat("", paste("|", paste(header, collapse = " | "), "|"),
      paste("|", paste(rep("---", length(header)), collapse = " | "), "|"),
      apply(cells, 1, function(row) paste("|", paste(row, collapse = " | "), "|")), sep = "\n")
}
for (score in c("rmse", "fdp", "power")) {
  title <- c(rmse = "Offset RMSE (centred), mean over seeds",
             fdp = "limma's false-discovery proportion at BH 5 %, mean over seeds",
             power = "limma's power at BH 5 %, mean over seeds")[[score]]
  show(title, t(wide(score)))
}
cat("\nEach method's worst scenario (and its mean over the scenarios)\n")
summary_table <- do.call(cbind, lapply(c("rmse", "fdp", "power"), function(score) {
  w <- worst(score)
  setNames(data.frame(round(w$worst, 3), w$scenario, round(w$mean, 3)),
           paste(score, c("worst", "where", "mean")))
}))
rownames(summary_table) <- names(methods)
print(summary_table, right = FALSE)
markdown(summary_table)

cat(sprintf("\n%.1f min in all; load %s at the end\n",
            as.numeric(difftime(Sys.time(), started, units = "mins")), load_average()))
dir.create(file.path("bench", "results"), showWarnings = FALSE)
kept <- file.path("bench", "results", format(Sys.time(), "scenarios-%Y%m%d-%H%M%S.rds"))
saveRDS(results, kept)
cat("kept in", kept, "\n")
