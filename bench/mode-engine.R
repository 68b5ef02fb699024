# The mode engine against an earlier build (default a9b7303, the engine of
# 0.99.1): the same bits over random cases, and the time per pair and row.
#
#   Rscript bench/mode-engine.R [revision] [rounds] [parts]
#
# from the repository root. The revision is installed into a temporary
# library (VELMORA_BENCH_BEFORE_LIBRARY names one already installed);
# `rounds` (default 2) alternate between the two builds, each measurement in
# a fresh process; `parts` is a regular expression over "identity", "engine",
# "callgrind" and "velmora" (default all but "callgrind").
#
# identity: at least 1000 random cases over every mode setting (6 to 20 000
#   rows, NA and +-Inf, ties, a constant column, each bandwidth method,
#   n_bin 25-2000, adjust 0.05-5, kernel width 1-6, mode_frac_maxdens
#   0.3-1, one and two threads), each through the pairwise routine and the
#   vector routine; the build after the change runs once on each vector path
#   (VELMORA_VECTOR_PATH), and every result must be identical() to the
#   earlier build's.
# engine: the registered pairwise mode with its defaults in ns per pair and
#   row at 249, 1000, 5000 and 20 000 rows (10 % NA), on one and two threads,
#   the best of three calls per process.
# callgrind: instructions and mispredicted branches (valgrind's model) of
#   one such call (5000 x 30, one thread), which the machine's load does not
#   change. The new selection runs more instructions than the old but
#   mispredicts far fewer branches, which is where the old one lost its time.
# velmora: velmora() with its default (the mode) on 20 000 x 400 with 10 % NA.
source(file.path("bench", "common.R"))

if (is_worker()) {
  attach_bench_library()
  part <- Sys.getenv("VELMORA_BENCH_PART")
  mode_call <- function(x, case) {
    routine("pairdiff_mode", x, NULL, case$min_value_count, case$n_bin, case$adjust,
            case$kernel_width_in_sd, case$bandwidth_method, case$mode_frac_maxdens,
            case$na_mode)
  }
  if (part == "identity") {
    cases <- readRDS(Sys.getenv("VELMORA_BENCH_CASES"))
    save_result(lapply(cases, function(case) {
      Sys.setenv(VELMORA_NUM_THREADS = case$threads)
      list(pairwise = mode_call(case$x, case),
           vector = routine("vector_mode", case$x[, 1], case$min_value_count, case$n_bin,
                            case$adjust, case$kernel_width_in_sd, case$bandwidth_method,
                            case$mode_frac_maxdens, case$na_mode))
    }))
  } else if (part %in% c("engine", "callgrind")) {
    rows <- as.integer(Sys.getenv("VELMORA_BENCH_ROWS"))
    cols <- as.integer(Sys.getenv("VELMORA_BENCH_COLS"))
    set.seed(rows)
    x <- data_matrix(rows, cols, missing = 0.1)
    defaults <- list(min_value_count = 1L, n_bin = 200L, adjust = 1, kernel_width_in_sd = 3,
                     bandwidth_method = "nrd", mode_frac_maxdens = 0.7, na_mode = "check")
    calls <- if (part == "engine") 3L else 1L
    # Wall time, and the process's CPU time (its threads' together), which
    # on one thread leaves out the time spent waiting for a core that other
    # processes hold.
    seconds <- vapply(seq_len(calls), function(i) {
      used <- system.time(mode_call(x, defaults))
      c(wall = used[["elapsed"]], cpu = used[["user.self"]] + used[["sys.self"]])
    }, numeric(2))
    save_result(apply(seconds, 1, min) / (cols * (cols - 1) / 2 * rows) * 1e9)
  } else if (part == "velmora") {
    set.seed(1)
    x <- data_matrix(sized(20000L, 2000L), sized(400L, 60L), missing = 0.1,
                     mean = 20) + rep(rnorm(sized(400L, 60L)), each = sized(20000L, 2000L))
    seconds <- system.time(fit <- suppressMessages(velmora(x)))[["elapsed"]]
    save_result(seconds)
  }
  quit(save = "no")
}

arguments <- commandArgs(trailingOnly = TRUE)
revision <- if (is.na(arguments[1])) "a9b7303" else arguments[1]
rounds <- if (is.na(arguments[2])) 2L else as.integer(arguments[2])
parts <- if (is.na(arguments[3])) "identity|engine|velmora" else arguments[3]
wanted <- function(part) grepl(parts, part)

before_library <- install_revision(revision)
version_in <- function(library_path) {
  as.character(utils::packageDescription("velmora", lib.loc = library_path)$Version)
}
after_library <- dirname(find.package("velmora"))
cat(sprintf(paste0("velmora %s (this tree, %s) against %s (%s); R %s; Rcpp %s; ",
                   "RcppArmadillo %s; %s; uptime: %s\n"),
            version_in(after_library), after_library, version_in(before_library), revision,
            getRversion(), utils::packageVersion("Rcpp"), utils::packageVersion("RcppArmadillo"),
            format(Sys.time(), tz = "UTC", usetz = TRUE), system("uptime", intern = TRUE)))

# Random cases -----------------------------------------------------------------

random_case <- function(i) {
  rows <- if (i %% 10 == 0) sample(6:60, 1) else round(exp(runif(1, log(6), log(20000))))
  cols <- sample(2:14, 1)
  threads <- sample(1:2, 1)
  # Two threads only run where the engine opens a team: more than 10
  # columns and enough values.
  if (threads == 2 && rows >= 1000) cols <- max(cols, 11L)
  shift <- rnorm(cols, sd = 2)
  x <- matrix(rnorm(rows * cols, sd = exp(runif(1, -3, 2))), rows, cols) +
    rep(shift, each = rows)
  # Skewed and two-peaked columns move the mode away from the median.
  if (runif(1) < 0.3) x <- x + rexp(rows * cols, 1 / exp(runif(1, -2, 1)))
  if (runif(1) < 0.2) x[sample(length(x), length(x) %/% 3)] <- x[sample(length(x), length(x) %/% 3)] + 4
  # Ties: values rounded to a coarse grid, with zeros of both signs.
  if (runif(1) < 0.25) x <- round(x, sample(0:1, 1))
  if (runif(1) < 0.1) x[sample(length(x), rows %/% 2)] <- -0
  if (runif(1) < 0.15) x[, sample(cols, 1)] <- round(rnorm(1), 2)
  special <- runif(1) < 0.5
  if (special) {
    x[sample(length(x), round(length(x) * runif(1, 0, 0.4)))] <- NA
    if (runif(1) < 0.5) x[sample(length(x), sample(1:3, 1))] <- c(Inf, -Inf, NaN)[sample(3, 1)]
  }
  na_mode <- if (special) sample(c("check", "present"), 1) else sample(c("check", "present", "unchecked"), 1)
  list(x = x, threads = threads, na_mode = na_mode,
       min_value_count = sample(c(1L, 2L, 5L, 10L), 1),
       n_bin = as.integer(round(exp(runif(1, log(25), log(2000))))),
       adjust = exp(runif(1, log(0.05), log(5))),
       kernel_width_in_sd = runif(1, 1, 6),
       bandwidth_method = sample(c("nrd", "nrd_fast", "nrd_fastest"), 1),
       mode_frac_maxdens = if (runif(1) < 0.2) 1 else runif(1, 0.3, 1))
}

if (wanted("identity")) {
  n_cases <- if (quick) 50L else 1200L
  set.seed(30)
  cases <- lapply(seq_len(n_cases), random_case)
  case_file <- tempfile(fileext = ".rds")
  saveRDS(cases, case_file)
  banner(sprintf("identity over %d random cases", n_cases))
  before <- run_worker("mode-engine.R", c(VELMORA_BENCH_LIBRARY = before_library,
                                         VELMORA_BENCH_PART = "identity",
                                         VELMORA_BENCH_CASES = case_file))
  paths <- c("widest the processor has" = "", baseline = "baseline")
  for (path in names(paths)) {
    after <- run_worker("mode-engine.R", c(VELMORA_BENCH_PART = "identity",
                                          VELMORA_BENCH_CASES = case_file,
                                          VELMORA_VECTOR_PATH = paths[[path]]))
    same <- mapply(identical, before, after)
    estimates <- sum(vapply(cases, function(case) ncol(case$x) * (ncol(case$x) - 1) / 2 + 1,
                            numeric(1)))
    cat(sprintf("vector path %s: %d of %d cases identical (%d pair and vector estimates)\n",
                path, sum(same), length(same), as.integer(estimates)))
    if (!all(same)) {
      cat("differing cases:", head(which(!same), 20), "\n")
    }
  }
  settings <- do.call(rbind, lapply(cases, function(case) {
    data.frame(rows = nrow(case$x), cols = ncol(case$x), threads = case$threads,
               method = case$bandwidth_method, n_bin = case$n_bin,
               nonfinite = any(!is.finite(case$x)), na_mode = case$na_mode)
  }))
  cat(sprintf("rows %d-%d; n_bin %d-%d; cases on two threads with a team (> 10 columns): %d; with NA or +-Inf: %d\n",
              min(settings$rows), max(settings$rows), min(settings$n_bin), max(settings$n_bin),
              sum(settings$threads == 2 & settings$cols > 10), sum(settings$nonfinite)))
  print(table(settings$method, settings$na_mode))
}

# Time per pair and row --------------------------------------------------------

builds <- c(before = before_library, after = "")

if (wanted("engine")) {
  shapes <- list(c(249L, 200L), c(1000L, 100L), c(5000L, 60L), c(20000L, 30L))
  if (quick) shapes <- list(c(249L, 40L), c(1000L, 20L))
  banner("pairwise mode, ns per pair and row (defaults, 10 % NA)")
  results <- list()
  for (round in seq_len(rounds)) {
    for (team in 1:2) {
      for (shape in shapes) {
        for (build in names(builds)) {
          load <- load_average()
          ns <- run_worker("mode-engine.R", c(VELMORA_BENCH_LIBRARY = builds[[build]],
                                             VELMORA_BENCH_PART = "engine",
                                             VELMORA_NUM_THREADS = team,
                                             VELMORA_BENCH_ROWS = shape[[1]],
                                             VELMORA_BENCH_COLS = shape[[2]]))
          results[[length(results) + 1L]] <- data.frame(
            round = round, threads = team, rows = shape[[1]], cols = shape[[2]],
            build = build, wall = ns[["wall"]], cpu = ns[["cpu"]], load = load)
        }
      }
    }
  }
  timing <- do.call(rbind, results)
  keys <- c("threads", "rows", "cols")
  best <- aggregate(cbind(wall, cpu) ~ threads + rows + cols + build, timing, min)
  loads <- aggregate(load ~ threads + rows + cols, timing, function(l) paste(l, collapse = " "))
  wide <- merge(merge(best[best$build == "before", names(best) != "build"],
                      best[best$build == "after", names(best) != "build"],
                      by = keys, suffixes = c("_before", "_after")), loads, by = keys)
  table <- data.frame(
    threads = wide$threads, rows = wide$rows, cols = wide$cols,
    `wall before` = sprintf("%.1f", wide$wall_before), `wall after` = sprintf("%.1f", wide$wall_after),
    `wall ratio` = sprintf("%.2fx", wide$wall_before / wide$wall_after),
    `cpu before` = sprintf("%.1f", wide$cpu_before), `cpu after` = sprintf("%.1f", wide$cpu_after),
    `cpu ratio` = sprintf("%.2fx", wide$cpu_before / wide$cpu_after),
    `load at each run` = wide$load, check.names = FALSE)
  print(table[order(table$threads, table$rows), ], row.names = FALSE, right = FALSE)
  cat(sprintf(paste0("ns per pair and row, best of %d rounds (3 calls each, fresh processes, ",
                     "builds alternating); cpu: the process's CPU time, all threads together; ",
                     "load at the end %s\n"), rounds, load_average()))
}

if (wanted("callgrind")) {
  banner("instructions of one pairwise mode call (5000 x 30, one thread), callgrind")
  for (build in names(builds)) {
    out <- tempfile()
    env <- c(VELMORA_BENCH_LIBRARY = builds[[build]], VELMORA_BENCH_PART = "callgrind",
             VELMORA_NUM_THREADS = 1, VELMORA_BENCH_ROWS = 5000, VELMORA_BENCH_COLS = 30,
             VELMORA_BENCH_RESULT = tempfile())
    system2("valgrind", c("--tool=callgrind", "--branch-sim=yes", "--collect-atstart=no",
                          "--toggle-collect=_velmora_pairdiff_mode",
                          paste0("--callgrind-out-file=", out),
                          file.path(R.home("bin"), "exec", "R"), "--vanilla", "--slave", "-f",
                          file.path("bench", "mode-engine.R")),
            env = c(paste0(names(env), "=", shQuote(env)),
                    paste0("R_HOME=", R.home()), paste0("R_LIBS=", Sys.getenv("R_LIBS"))),
            stdout = FALSE, stderr = FALSE)
    lines <- readLines(out)
    counts <- as.numeric(strsplit(sub("summary: *", "", grep("^summary:", lines, value = TRUE)),
                                  " ")[[1]])
    names(counts) <- strsplit(sub("events: *", "", grep("^events:", lines, value = TRUE)), " ")[[1]]
    pair_rows <- 30 * 29 / 2 * 5000
    cat(sprintf(paste0("%s: %.3g instructions (%.1f per pair and row), %.3g conditional ",
                       "branches mispredicted in valgrind's model (%.2f per pair and row)\n"),
                build, counts[["Ir"]], counts[["Ir"]] / pair_rows, counts[["Bcm"]],
                counts[["Bcm"]] / pair_rows))
  }
}

if (wanted("velmora")) {
  banner("velmora() with the default (mode), 20 000 x 400, 10 % NA")
  results <- list()
  for (round in seq_len(rounds)) {
    for (team in 1:2) {
      for (build in names(builds)) {
        load <- load_average()
        seconds <- run_worker("mode-engine.R", c(VELMORA_BENCH_LIBRARY = builds[[build]],
                                                VELMORA_BENCH_PART = "velmora",
                                                VELMORA_NUM_THREADS = team))
        results[[length(results) + 1L]] <- data.frame(round = round, threads = team,
                                                      build = build, seconds = seconds,
                                                      load = load)
        cat(sprintf("round %d, %d thread(s), %s: %.2f s (load %s)\n", round, team, build,
                    seconds, load))
      }
    }
  }
  fits <- do.call(rbind, results)
  best <- aggregate(seconds ~ threads + build, fits, min)
  for (team in 1:2) {
    b <- best$seconds[best$threads == team & best$build == "before"]
    a <- best$seconds[best$threads == team & best$build == "after"]
    cat(sprintf("%d thread(s): before %.2f s, after %.2f s, %.2fx (best of %d)\n",
                team, b, a, b / a, rounds))
  }
}
