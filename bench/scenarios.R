# Which measure to use at which size, and whether the checks say so: every
# measure of velmora, with and without the conditions as clusters, against
# the normalisations a limma user reaches for, on simulated experiments of
# 6 to 1000 samples whose sample offsets and changed features are known.
# Each method is judged by the error of its offsets, the bias it leaves on
# the unchanged features and what a limma analysis of its result calls;
# each velmora fit also by what velmora_diagnostics() says of it. The
# method "true offsets" subtracts the simulation's own offsets: what limma
# calls after it is the floor no normaliser can go below.
#
#   Rscript bench/scenarios.R              from the repository root
#   VELMORA_BENCH_QUICK=1 Rscript ...      small sizes and few features, to check the script
#   VELMORA_BENCH_SEEDS=5                  more seeds (default 3)
#   VELMORA_BENCH_SIZES=12,48              only these sample counts
#   VELMORA_BENCH_KINDS=one-sided          only the kinds matching this regular expression
#   VELMORA_BENCH_METHODS='true offsets;madmean + clusters'
#                                          only these methods, named in full, separated by ";"
#   VELMORA_BENCH_PART=scores|checks|report   one stage (default: all three)
#
# The grid runs in chunks of one size, kind and seed, every chosen method at
# once; each chunk's scores and check verdicts are kept in
# bench/results/scenarios/ (VELMORA_BENCH_CACHE elsewhere) and a chunk
# already there is not run again, so an interrupted run resumes where it
# stopped and the report reads whatever chunks exist. A chunk's file is
# labelled with a digest of the methods it ran, so that the chunks of an
# older method list or of a run restricted to a few methods (more seeds
# where a figure sits near a limit) are never taken for complete ones; a
# chunk of every method stands for any selection of them. Delete the
# checks-* files to judge a changed check again, and the whole cache when
# the simulation or what a method does changes.
#
# The report prints, per size and kind, the means over the seeds of
# - offset RMSE: the root mean square difference between the true and the
#   estimated sample offsets, both centred (for limma's methods, which do
#   not subtract one value per sample, the median over features of what the
#   method removed from the sample; 0 for the true offsets);
# - bias: the median over the unchanged features of the difference between
#   the conditions' means after normalisation (0 when the offsets are right);
# - FDP: the false-discovery proportion of limma's calls at a BH-adjusted
#   p-value below 0.05 (0 when nothing is called);
# - power: the share of the changed features that limma calls;
# and, for the checks, how often the one-sided advice fired against the
# measure's mean FDP, how many healthy samples were named as disagreeing,
# how often the scrambled, swapped or mislabelled sample was named, and the
# time of the checks against the fit's.
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(limma))

n_seeds <- as.integer(Sys.getenv("VELMORA_BENCH_SEEDS", "3"))
parts <- strsplit(Sys.getenv("VELMORA_BENCH_PART", "scores,checks,report"), ",")[[1]]
cache <- Sys.getenv("VELMORA_BENCH_CACHE", file.path("bench", "results",
                                                     sized("scenarios", "scenarios-quick")))
dir.create(cache, recursive = TRUE, showWarnings = FALSE)

sizes <- sized(c(6L, 12L, 48L, 200L, 1000L), c(6L, 12L, 48L))
if (nzchar(Sys.getenv("VELMORA_BENCH_SIZES"))) {
  sizes <- as.integer(strsplit(Sys.getenv("VELMORA_BENCH_SIZES"), ",")[[1]])
}
# Fewer features at large sizes keep the 1000-sample chunks to seconds; every
# pair still shares hundreds of features.
features_at <- function(samples) {
  if (quick) return(400L)
  if (samples <= 48L) 2000L else if (samples <= 200L) 1000L else 500L
}
# All pairs up to 200 samples; partners = 20 at 1000 (all pairs of 1000
# samples would take most of the grid's time).
partners_at <- function(samples) if (samples >= 1000L) 20L

# An experiment: two conditions of equal size, a loading offset per sample,
# features raised (one-sided) or raised and lowered (two-sided) in the
# second condition, measurement noise, optionally a per-feature batch
# effect, outlying samples, values lost below a detection limit and one
# sample in trouble: its values permuted over 40 % of the rows
# ("scrambled"), the file of a sample of another experiment ("swapped"), or
# given the other condition's label ("mislabelled"). A share of the features
# may be known to stay unchanged ("housekeeping", the last rows); `changed`
# is then the share of the other features.
scenario <- function(changed = 0.1, one_sided = FALSE, below_limit = 0, outliers = 0L,
                     batches = 1L, trouble = "none", housekeeping = 0) {
  list(changed = changed, one_sided = one_sided, below_limit = below_limit,
       outliers = outliers, batches = batches, trouble = trouble, housekeeping = housekeeping)
}
kinds <- list(
  "no change" = scenario(changed = 0),
  "two-sided 10 %" = scenario(changed = 0.1),
  "two-sided 30 %" = scenario(changed = 0.3),
  "one-sided 10 %" = scenario(changed = 0.1, one_sided = TRUE),
  "one-sided 25 %" = scenario(changed = 0.25, one_sided = TRUE),
  "one-sided 40 %" = scenario(changed = 0.4, one_sided = TRUE),
  "one-sided 30 %, 15 % missing" = scenario(changed = 0.3, one_sided = TRUE, below_limit = 0.15),
  "40 % missing" = scenario(below_limit = 0.4),
  "one-sided 25 %, 40 % missing" = scenario(changed = 0.25, one_sided = TRUE, below_limit = 0.4),
  "2 outlier samples" = scenario(outliers = 2L),
  "3 batches" = scenario(batches = 3L),
  "scrambled sample" = scenario(trouble = "scrambled"),
  "swapped sample" = scenario(trouble = "swapped"),
  "mislabelled sample" = scenario(changed = 0.3, trouble = "mislabelled"),
  "10 % housekeeping, 40 % of the rest one-sided" = scenario(changed = 0.4, one_sided = TRUE,
                                                              housekeeping = 0.1)
)
if (nzchar(Sys.getenv("VELMORA_BENCH_KINDS"))) {
  kinds <- kinds[grepl(Sys.getenv("VELMORA_BENCH_KINDS"), names(kinds))]
}
# The sample in trouble, in the first condition.
trouble_sample <- 2L

simulate <- function(experiment, m, seed) {
  set.seed(seed)
  n <- features_at(m)
  group <- factor(rep(c("control", "treated"), each = m / 2))
  batch <- factor(rep_len(seq_len(experiment$batches), m))
  kept <- round(experiment$housekeeping * n)
  is_changed <- seq_len(n) <= round(experiment$changed * (n - kept))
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
  feature_means <- rnorm(n, mean = 23, sd = 2)
  values <- feature_means + outer(truth, group == "treated") +
    rep(loading, each = n) + matrix(rnorm(n * m, sd = rep(noise_sd, each = n)), n, m)
  if (experiment$batches > 1) {
    values <- values + matrix(rnorm(n * experiment$batches, sd = 0.3), n)[, as.integer(batch)]
  }
  odd <- trouble_sample
  if (experiment$trouble == "scrambled") {
    rows <- sample.int(n, round(0.4 * n))
    values[rows, odd] <- values[sample(rows), odd]
  }
  if (experiment$trouble == "swapped") {
    values[, odd] <- rnorm(n, mean = 23, sd = 2) + loading[odd] + rnorm(n, sd = 0.3)
  }
  labels <- group
  if (experiment$trouble == "mislabelled") labels[odd] <- "treated"
  # Lost below a detection limit with a little fuzz: the limit is set so that
  # the given share of values is lost.
  if (experiment$below_limit > 0) {
    fuzz <- rnorm(length(values), sd = 0.5)
    limit <- quantile(values - fuzz, experiment$below_limit)
    values[values - fuzz < limit] <- NA
  }
  dimnames(values) <- list(sprintf("f%05d", seq_len(n)), sprintf("s%04d", seq_len(m)))
  list(values = values, group = group, labels = labels, batch = batch, truth = truth,
       loading = loading, trouble = if (experiment$trouble != "none") colnames(values)[odd],
       outlying = if (experiment$outliers > 0) {
         colnames(values)[round(seq(1, m, length.out = experiment$outliers))]
       },
       housekeeping = if (kept > 0) seq.int(n - kept + 1L, n))
}

# Every method returns the normalised matrix and one offset per sample, and
# velmora's the fit. The clusters are the labels the user knows; the
# features, where asked, the housekeeping ones.
velmora_method <- function(method, with_clusters, on_housekeeping = FALSE, ...) {
  function(data) {
    clusters <- if (with_clusters) data$labels
    features <- if (on_housekeeping) data$housekeeping
    fit <- suppressWarnings(velmora(data$values, method = method, clusters = clusters,
                                    partners = partners_at(ncol(data$values)),
                                    features = features, ...))
    list(normalised = fit$normalised, offsets = fit$offsets, fit = fit)
  }
}
centred <- function(v) v - mean(v, na.rm = TRUE)
removed <- function(data, normalised) {
  list(normalised = normalised,
       offsets = matrixStats::colMedians(data$values - normalised, na.rm = TRUE))
}
measures <- c("median", "mean", "trimmedmean", "madmean", "mode")
# The floor: the loading offsets the simulation drew, centred.
floor_method <- list("true offsets" = function(data) {
  offsets <- centred(data$loading)
  list(normalised = sweep(data$values, 2, offsets), offsets = offsets)
})
# Only for the kinds with housekeeping features, each beside the same
# measure reading every feature.
housekeeping_methods <- list(
  "mode, features = housekeeping" = velmora_method("mode", FALSE, on_housekeeping = TRUE),
  "median, features = housekeeping" = velmora_method("median", FALSE, on_housekeeping = TRUE),
  "madmean + clusters, features = housekeeping" = velmora_method("madmean", TRUE,
                                                                  on_housekeeping = TRUE)
)
methods <- c(
  floor_method,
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
  ),
  housekeeping_methods
)
chosen <- names(methods)
if (nzchar(Sys.getenv("VELMORA_BENCH_METHODS"))) {
  chosen <- strsplit(Sys.getenv("VELMORA_BENCH_METHODS"), ";")[[1]]
  unknown <- setdiff(chosen, names(methods))
  if (length(unknown)) {
    stop("VELMORA_BENCH_METHODS names no method ", paste(dQuote(unknown, FALSE), collapse = ", "),
         "; the methods are ", paste(dQuote(names(methods), FALSE), collapse = ", "))
  }
  chosen <- intersect(names(methods), chosen)
}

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
  treated <- data$group == "treated"
  difference <- matrixStats::rowMeans2(result$normalised, cols = which(treated), na.rm = TRUE) -
    matrixStats::rowMeans2(result$normalised, cols = which(!treated), na.rm = TRUE)
  healthy <- which(!colnames(data$values) %in% data$trouble)
  c(rmse = sqrt(mean((centred(result$offsets[healthy]) - centred(data$loading[healthy]))^2)),
    bias = stats::median(difference[!changed], na.rm = TRUE),
    fdp = if (length(called) > 0) mean(!changed[called]) else 0,
    power = if (any(changed)) sum(changed[called]) / sum(changed) else NA_real_)
}

# What the checks say of a fit: whether the one-sided advice fired, the
# healthy samples named as disagreeing, whether the sample in trouble was
# named, and whether the groups the checks name are the conditions.
verdict <- function(fit, data, fit_seconds) {
  seconds <- system.time(checks <- velmora_diagnostics(fit))[["elapsed"]]
  named <- checks$disagree
  # The failed injections of the outlier kind are rightly named too.
  troubled <- c(data$trouble, data$outlying)
  seen <- lapply(checks$one_sided$groups, function(columns) sort(colnames(data$values)[columns]))
  groups_right <- if (length(seen) == 2L && isTRUE(checks$one_sided$within)) {
    truth <- lapply(split(colnames(data$values), data$group), sort)
    setequal(seen, truth)
  } else NA
  data.frame(fired = checks$one_sided$flagged, harm = checks$one_sided$harm,
             shift = checks$one_sided$shift, deviations = checks$one_sided$deviations,
             named_healthy = length(setdiff(named, troubled)),
             troubled = length(troubled),
             trouble_named = if (length(troubled) == 0L) NA else all(troubled %in% named),
             groups_named = !is.na(groups_right), groups_right = groups_right,
             check_seconds = seconds, fit_seconds = fit_seconds)
}

# The first 8 hexadecimal digits of the MD5 digest of the method names.
method_label <- function(names) {
  file <- tempfile()
  on.exit(unlink(file))
  writeLines(names, file)
  substr(unname(tools::md5sum(file)), 1, 8)
}
every_method <- method_label(names(methods))
chosen_methods <- method_label(chosen)
chunk_file <- function(stage, m, kind, seed, label = chosen_methods) {
  file.path(cache, sprintf("%s-%s-%04d-%s-%d.rds", stage, label, m,
                           gsub("[^a-z0-9]+", "_", kind), seed))
}
chunk_done <- function(stage, m, kind, seed) {
  file.exists(chunk_file(stage, m, kind, seed)) |
    file.exists(chunk_file(stage, m, kind, seed, every_method))
}

# The checks need velmora's fits only: every measure without clusters, and
# with clusters the median, the MAD-trimmed mean and the mode.
checked <- c(measures, "madmean, threshold_std = 1", "median + clusters", "madmean + clusters",
             "mode + clusters")

run_chunk <- function(m, kind, seed, stages) {
  started <- Sys.time()
  data <- simulate(kinds[[kind]], m, seed)
  scores <- checks <- list()
  applicable <- if (is.null(data$housekeeping)) setdiff(chosen, names(housekeeping_methods)) else chosen
  run <- if ("scores" %in% stages) applicable else intersect(applicable, checked)
  for (method in run) {
    fit_seconds <- system.time(result <- methods[[method]](data))[["elapsed"]]
    key <- data.frame(samples = m, kind = kind, seed = seed, method = method)
    if ("scores" %in% stages) scores[[method]] <- cbind(key, t(judge(result, data)))
    if ("checks" %in% stages && method %in% checked) {
      checks[[method]] <- cbind(key, verdict(result$fit, data, fit_seconds))
    }
  }
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  # A chunk run for both stages at once is one chunk of time, recorded in
  # both files.
  keep <- function(rows, stage) {
    if (length(rows) == 0L) return()
    saveRDS(cbind(do.call(rbind, rows), chunk_started = as.numeric(started), chunk_seconds = seconds),
            chunk_file(stage, m, kind, seed))
  }
  keep(scores, "scores")
  keep(checks, "checks")
  seconds
}

banner(sprintf("scenarios: %d seeds, sizes %s, %s", n_seeds, paste(sizes, collapse = ", "),
               if (quick) "quick" else "full"))
cat(sprintf("velmora %s, limma %s, matrixStats %s, R %s, %d cores, velmora threads %d, %s\n",
            packageVersion("velmora"), packageVersion("limma"), packageVersion("matrixStats"),
            getRversion(), parallel::detectCores(), velmora_threads(),
            format(Sys.time(), tz = "UTC", usetz = TRUE)))
if (!identical(chosen, names(methods))) {
  cat("methods:", paste(chosen, collapse = "; "), "\n")
}
grid <- expand.grid(seed = seq_len(n_seeds), kind = names(kinds), samples = sizes,
                    stringsAsFactors = FALSE)
for (i in seq_len(nrow(grid))) {
  g <- grid[i, ]
  stages <- intersect(parts, c("scores", "checks"))
  if (!any(chosen %in% checked)) stages <- setdiff(stages, "checks")
  stages <- stages[!chunk_done(stages, g$samples, g$kind, g$seed)]
  if (length(stages) == 0L) next
  seconds <- run_chunk(g$samples, g$kind, g$seed, stages)
  cat(sprintf("  %4d samples, %-30s seed %d: %s, %6.1f s, load %s\n", g$samples, g$kind, g$seed,
              paste(stages, collapse = "+"), seconds, load_average()))
}
if (!"report" %in% parts) quit(save = "no")

# Every chunk of the grid whatever methods it ran; a method's score from two
# chunks of one size, kind and seed is read once.
read_stage <- function(stage) {
  files <- list.files(cache, sprintf("^%s-[0-9a-f]{8}-.*[.]rds$", stage), full.names = TRUE)
  if (length(files) == 0L) return(NULL)
  rows <- merge(do.call(rbind, lapply(files, readRDS)), grid)
  rows <- rows[rows$method %in% names(methods), ]
  rows[!duplicated(rows[c("samples", "kind", "seed", "method")]), ]
}
scores <- read_stage("scores")
checks <- read_stage("checks")

# Each table is printed twice: for the console, and as Markdown for
# bench/README.md.
show <- function(title, table, digits = 3) {
  cat("\n", title, "\n", sep = "")
  print(if (is.numeric(table)) round(table, digits) else table, right = TRUE)
  cells <- if (is.numeric(table)) format(round(table, digits), nsmall = digits) else table
  cells <- cbind(rownames(table), as.matrix(cells))
  header <- c("", colnames(table))
  cat("", paste("|", paste(header, collapse = " | "), "|"),
      paste("|", paste(rep("---", length(header)), collapse = " | "), "|"),
      apply(cells, 1, function(row) paste("|", paste(row, collapse = " | "), "|")), sep = "\n")
}
# Kinds in rows, methods in columns, for one size; power is undefined
# without changes.
wide <- function(score, m) {
  at <- scores[scores$samples == m, ]
  table <- tapply(at[[score]], list(at$kind, at$method), mean)
  table[intersect(names(kinds), rownames(table)), intersect(names(methods), colnames(table)),
        drop = FALSE]
}
titles <- c(rmse = "Offset RMSE (centred)", bias = "Bias on the unchanged features",
            fdp = "limma's false-discovery proportion at BH 5 %",
            power = "limma's power at BH 5 %")
for (m in intersect(sizes, scores$samples)) {
  for (score in names(titles)) {
    show(sprintf("%s, %d samples (%d features), mean over seeds", titles[[score]], m,
                 features_at(m)), wide(score, m))
  }
}

# The default and the remedy across sizes: the mode without and with the
# conditions as clusters, and the median, for every kind.
across <- function(score, method) {
  at <- scores[scores$method == method, ]
  table <- tapply(at[[score]], list(at$kind, at$samples), mean)
  table[intersect(names(kinds), rownames(table)), , drop = FALSE]
}
# The floor beside them, and how many seeds each mean rests on (more where
# a run with VELMORA_BENCH_METHODS added seeds).
leading <- c("true offsets", "mode", "mode + clusters", "madmean + clusters", "median",
             "median + clusters")
for (method in intersect(leading, scores$method)) {
  show(sprintf("FDP of %s across sizes (samples in columns)", method), across("fdp", method))
}
for (method in intersect(c("true offsets", "mode", "madmean + clusters"), scores$method)) {
  show(sprintf("Bias on the unchanged features after %s across sizes", method), across("bias", method))
  show(sprintf("Power of %s across sizes", method), across("power", method))
}
for (method in intersect(c("true offsets", "madmean + clusters"), scores$method)) {
  at <- scores[scores$method == method, ]
  show(sprintf("Seeds behind each mean of %s", method),
       with(at, tapply(seed, list(kind, samples), length))[intersect(names(kinds), at$kind), ,
                                                           drop = FALSE], digits = 0)
}

# Each method's worst kind, and its worst excess over the floor (the same
# kind's mean FDP after the true offsets); the housekeeping methods have a
# table of their own.
by_kind <- aggregate(fdp ~ method + samples + kind, scores, mean)
by_kind <- by_kind[!by_kind$method %in% names(housekeeping_methods), ]
per_method <- function(table, summary = max) {
  table <- with(table, tapply(fdp, list(method, samples), summary))
  table[intersect(names(methods), rownames(table)), , drop = FALSE]
}
show("Worst mean FDP over the kinds, per method (rows) and size (columns)", per_method(by_kind))
# Without changes a run's FDP is 0 or 1, and the mean over the seeds the
# share of runs with any call: the floor's too.
show("Worst mean FDP over the kinds with changes, per method and size",
     per_method(by_kind[by_kind$kind != "no change", ]))
show("Mean FDP over the kinds, per method and size", per_method(by_kind, mean))
floor_fdp <- by_kind[by_kind$method == "true offsets", c("samples", "kind", "fdp")]
if (nrow(floor_fdp) > 0L) {
  excess <- merge(by_kind, floor_fdp, by = c("samples", "kind"), suffixes = c("", "_floor"))
  excess$fdp <- excess$fdp - excess$fdp_floor
  show("Worst excess of the mean FDP over the floor's, per method and size", per_method(excess))
}

# The kinds with housekeeping features: each measure with `features =`
# those features beside the same measure on every feature.
for (kind in intersect(names(kinds)[vapply(kinds, `[[`, 0, "housekeeping") > 0], scores$kind)) {
  compared <- c("true offsets", "mode", "mode, features = housekeeping", "median",
                "median, features = housekeeping", "madmean + clusters",
                "madmean + clusters, features = housekeeping")
  at <- scores[scores$kind == kind & scores$method %in% compared, ]
  for (score in c("fdp", "bias", "power")) {
    table <- with(at, tapply(at[[score]], list(method, samples), mean))
    show(sprintf("%s, %s, mean over seeds", titles[[score]], kind),
         table[intersect(compared, rownames(table)), , drop = FALSE])
  }
}

if (!is.null(checks)) {
  # The one-sided advice against the mean FDP over the seeds of the same
  # method, size and kind.
  mean_fdp <- aggregate(fdp ~ samples + kind + method, scores, mean)
  judged <- merge(checks, mean_fdp)
  judged$band <- cut(judged$fdp, c(-Inf, 0.07, 0.12, Inf), c("FDP <= 0.07", "between", "FDP >= 0.12"))
  judged$clusters <- ifelse(grepl("clusters", judged$method), "with clusters", "no clusters")
  show("Runs where the one-sided advice fired, by the method's mean FDP",
       with(judged, tapply(fired, list(paste(clusters, band, sep = ", "), samples),
                           function(v) sprintf("%d/%d", sum(v), length(v)))))
  show("Runs where the one-sided advice fired: mode + clusters",
       with(judged[judged$method == "mode + clusters", ],
            tapply(fired, list(band, samples), function(v) sprintf("%d/%d", sum(v), length(v)))))
  missed <- judged[(judged$band == "FDP >= 0.12" & !judged$fired) |
                     (judged$band == "FDP <= 0.07" & judged$fired), ]
  cat("\nRuns against the rule (fired at FDP <= 0.07, or quiet at FDP >= 0.12):\n")
  print(missed[, c("samples", "kind", "seed", "method", "fdp", "fired")], row.names = FALSE)

  healthy <- sum(judged$named_healthy)
  sample_runs <- sum(judged$samples - judged$troubled)
  cat(sprintf("\nHealthy samples named as disagreeing: %d of %d sample-runs (%.3f %%)\n",
              healthy, sample_runs, 100 * healthy / sample_runs))
  if (healthy > 0) {
    print(aggregate(named_healthy ~ samples + kind + method, judged[judged$named_healthy > 0, ], sum))
  }
  # A label is wrong only where the labels are used: as the clusters.
  trouble <- judged[!is.na(judged$trouble_named) &
                      !(judged$kind == "mislabelled sample" & judged$clusters == "no clusters"), ]
  trouble$case <- ifelse(trouble$kind == "mislabelled sample", "mislabelled, with clusters",
                         as.character(trouble$kind))
  show("The sample in trouble named as disagreeing",
       with(trouble, tapply(trouble_named, list(case, samples),
                            function(v) sprintf("%d/%d", sum(v), length(v)))))
  # The advice names the groups when every sample was placed: up to 2000 / 8
  # samples by default, so not at 1000.
  two <- judged[judged$clusters == "no clusters" & judged$samples >= 12 & judged$samples <= 250 &
                  judged$fired, ]
  cat(sprintf(paste("\nRuns without clusters, of 12 to 250 samples, where the one-sided check",
                    "fired: %d; the groups it named were the conditions in %d\n"),
              nrow(two), sum(two$groups_right, na.rm = TRUE)))
  show("The checks' time against the fit's: median over runs of checks / fit, and of checks - fit (s)",
       rbind(`checks / fit` = tapply(judged$check_seconds / pmax(judged$fit_seconds, 1e-3),
                                     judged$samples, median),
             `checks - fit` = tapply(judged$check_seconds - judged$fit_seconds, judged$samples,
                                     median)))
}
# Chunks run for both stages at once are counted once; the span runs from
# the first chunk's start to the last one's end, whatever ran in between.
chunks <- unique(rbind(scores[c("chunk_started", "chunk_seconds")],
                       checks[c("chunk_started", "chunk_seconds")]))
cat(sprintf(paste("\nThe chunks took %.1f min in all, %d chunks; %.1f min from the first one's start",
                  "to the last one's end; load %s at the end\n"),
            sum(chunks$chunk_seconds) / 60, nrow(chunks),
            (max(chunks$chunk_started + chunks$chunk_seconds) - min(chunks$chunk_started)) / 60,
            load_average()))
