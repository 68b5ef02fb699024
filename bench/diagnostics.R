# What the checks, summary() and plot() cost against the normalisation
# itself, before and after a change: every measurement in a fresh process
# (time and peak resident memory), alternating between a build of an
# earlier revision and the installed package, rounds side by side.
#
#   Rscript bench/diagnostics.R [revision] [rounds] [cohorts] [parts]
#
# from the repository root. The revision (default 080f71c) is installed into
# a temporary library (or VELMORA_BENCH_BEFORE_LIBRARY names its library);
# `rounds` defaults to 2; `cohorts` and `parts`
# ("methods", "plot") are regular expressions that pick some of them.
# Three cohorts: 5000 features x 50 samples with the default measure (the
# mode), and, with the median, 20 000 features x 400 samples with all pairs
# and 2000 features x 20 000 samples with `partners = 10`; 15 % of the values
# missing at random and 5 % below a detection limit. Per cohort and build,
# one process fits and then times summary() (and, on a build that has it,
# velmora_diagnostics() and print()); another fits and then draws plot()
# into a PNG file, and reports its peak memory before and after the plot.
# VELMORA_BENCH_QUICK=1 runs small cohorts to check the script.
source(file.path("bench", "common.R"))

if (is_worker()) {
  attach_bench_library()
  peak_mb <- function() {
    status <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
  }
  rows <- as.integer(Sys.getenv("VELMORA_BENCH_ROWS"))
  cols <- as.integer(Sys.getenv("VELMORA_BENCH_COLS"))
  partners <- if (nzchar(Sys.getenv("VELMORA_BENCH_PARTNERS"))) {
    as.integer(Sys.getenv("VELMORA_BENCH_PARTNERS"))
  }
  set.seed(1)
  x <- rnorm(rows, 20, 2) + matrix(rnorm(rows * cols, sd = 0.3), rows, cols) +
    rep(rnorm(cols, sd = 0.5), each = rows)
  x[sample.int(length(x), 0.15 * length(x))] <- NA
  x[x < quantile(x, 0.05, na.rm = TRUE)] <- NA
  seconds <- function(expr) system.time(expr)[["elapsed"]]
  method <- Sys.getenv("VELMORA_BENCH_METHOD", "median")
  fit_time <- seconds(fit <- suppressMessages(velmora(x, method, partners = partners)))
  rm(x)
  invisible(gc())
  result <- c(fit = fit_time, fit_peak = peak_mb())
  if (Sys.getenv("VELMORA_BENCH_PART") == "methods") {
    result["summary"] <- seconds(summary(fit))
    if (exists("velmora_diagnostics", asNamespace("velmora"))) {
      result["diagnostics"] <- seconds(velmora::velmora_diagnostics(fit))
      result["print"] <- seconds(utils::capture.output(print(fit)))
      # A build that keeps the checks of a result prints it again at once.
      result["print_again"] <- seconds(utils::capture.output(print(fit)))
    }
  } else {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 1200, height = 900)
    result["plot"] <- seconds(plot(fit))
    grDevices::dev.off()
    unlink(file)
    result["plot_peak"] <- peak_mb()
  }
  save_result(result)
  quit(save = "no")
}

arguments <- commandArgs(trailingOnly = TRUE)
revision <- if (is.na(arguments[1])) "080f71c" else arguments[1]
rounds <- if (is.na(arguments[2])) sized(2L, 1L) else as.integer(arguments[2])
cohort_pattern <- if (is.na(arguments[3])) "" else arguments[3]
part_pattern <- if (is.na(arguments[4])) "" else arguments[4]

before_library <- install_revision(revision)
cohorts <- list(
  # The checks against the default measure's fit at a common size.
  "5000 x 50, mode" = c(ROWS = sized(5000L, 1000L), COLS = 50L, METHOD = "mode"),
  "20000 x 400, all pairs" = c(ROWS = sized(20000L, 2000L), COLS = sized(400L, 60L)),
  "2000 x 20000, partners = 10" = c(ROWS = sized(2000L, 500L), COLS = sized(20000L, 2000L),
                                    PARTNERS = 10L)
)
builds <- c(before = before_library, after = "")

cat(sprintf("velmora %s against %s; R %s; matrixStats %s; %s\n",
            utils::packageVersion("velmora"), revision, getRversion(),
            utils::packageVersion("matrixStats"), format(Sys.time(), tz = "UTC", usetz = TRUE)))
rows <- list()
for (round in seq_len(rounds)) {
  for (cohort in grep(cohort_pattern, names(cohorts), value = TRUE)) {
    for (part in grep(part_pattern, c("methods", "plot"), value = TRUE)) {
      for (build in names(builds)) {
        load <- load_average()
        env <- c(VELMORA_BENCH_LIBRARY = builds[[build]], VELMORA_BENCH_PART = part,
                 setNames(as.character(cohorts[[cohort]]), paste0("VELMORA_BENCH_", names(cohorts[[cohort]]))))
        result <- run_worker("diagnostics.R", env)
        rows[[length(rows) + 1L]] <- data.frame(
          round = round, cohort = cohort, build = build, load = load,
          t(round(result, 2)), check.names = FALSE)
        cat(sprintf("round %d, %s, %s, %s (load %s): %s\n", round, cohort, part, build, load,
                    paste(names(result), round(result, 2), sep = " = ", collapse = ", ")))
      }
    }
  }
}

# Side by side: every figure of each round and cohort, and the ratios the
# costs are judged by.
table <- Reduce(function(a, b) merge(a, b, all = TRUE), rows)
cat("\n")
print(table, row.names = FALSE)
after <- table[table$build == "after", ]
cat("\nRatios on the build after the change (per round and cohort):\n")
# Only the parts that ran: the formula names the columns present.
measured <- intersect(c("fit", "summary", "diagnostics", "print", "print_again", "plot", "fit_peak",
                        "plot_peak"), names(after))
ratios <- aggregate(stats::reformulate(c("round", "cohort"),
                                       sprintf("cbind(%s)", paste(measured, collapse = ", "))),
                    after, function(v) v[!is.na(v)][1], na.action = na.pass)
for (missing_part in setdiff(c("diagnostics", "plot", "plot_peak"), names(ratios))) {
  ratios[[missing_part]] <- NA_real_
}
ratios$diagnostics_per_fit <- round(ratios$diagnostics / ratios$fit, 3)
ratios$diagnostics_less_fit <- round(ratios$diagnostics - ratios$fit, 2)
ratios$plot_per_fit <- round(ratios$plot / ratios$fit, 3)
ratios$plot_peak_per_fit_peak <- round(ratios$plot_peak / ratios$fit_peak, 2)
print(ratios[, intersect(c("round", "cohort", "diagnostics_per_fit", "diagnostics_less_fit", "print",
                           "print_again", "plot_per_fit", "plot_peak_per_fit_peak"), names(ratios))],
      row.names = FALSE)
fits <- aggregate(fit ~ round + cohort + build, table, function(v) v[1])
cat("\nFit time, after / before (per round and cohort):\n")
wide <- reshape(fits, idvar = c("round", "cohort"), timevar = "build", direction = "wide")
wide$ratio <- round(wide$fit.after / wide$fit.before, 2)
print(wide, row.names = FALSE)
