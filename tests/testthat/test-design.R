# The pairs of a design as an undirected edge list, and its graph's
# distances from sample 1 (Inf where unreachable).
design_edges <- function(groups) {
  pairs <- do.call(rbind, lapply(groups, function(g) t(utils::combn(g, 2))))
  unique(pairs)
}
distances_from_first <- function(edges, n) {
  distance <- rep(Inf, n)
  distance[1] <- 0
  frontier <- 1
  while (length(frontier) > 0) {
    reached <- c(edges[edges[, 1] %in% frontier, 2], edges[edges[, 2] %in% frontier, 1])
    reached <- unique(reached[is.infinite(distance[reached])])
    distance[reached] <- max(distance[frontier]) + 1
    frontier <- reached
  }
  distance
}

test_that("the design links every sample, twice over, to about `partners` others", {
  cases <- data.frame(n = c(3, 12, 40, 200, 2000, 2000, 31), partners = c(1, 1, 2, 5, 10, 20, 29))
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]
    k <- cases$partners[i]
    # The design velmora() draws, from its own seed.
    groups <- draw_designs(n, k)[[1L]]
    label <- sprintf("n = %d, partners = %d", n, k)
    expect_true(all(vapply(groups, function(g) !is.unsorted(g, strictly = TRUE), NA)), label = label)
    expect_true(all(tabulate(unlist(groups), n) >= if (length(groups) == 1) 1 else 2), label = label)
    edges <- design_edges(groups)
    degree <- tabulate(c(edges), n)
    expect_lte(mean(degree), k + 2, label = label)
    expect_gte(mean(degree), min(k, n - 1), label = label)
    distance <- distances_from_first(edges, n)
    expect_true(all(is.finite(distance)), label = label)
    # An expander: a ring of cliques would need about n / partners steps.
    if (k >= 10) expect_lte(max(distance), 6, label = label)
  }
  expect_identical(design_groups(20, 19), list(1:20))
})

test_that("the groups drawn for a size and `partners` stay the same", {
  # A cohort normalised again must meet the same partners: the groups the
  # fixed seed has always given.
  expect_identical(draw_designs(c(13L, 4L), 4L), list(
    list(c(2L, 3L, 4L, 6L), c(7L, 8L, 10L), c(1L, 9L, 11L), c(5L, 12L, 13L),
         c(1L, 8L, 9L, 13L), c(3L, 5L, 6L), c(2L, 10L, 11L), c(4L, 7L, 12L)),
    list(1:4)))
})

test_that("each pair of the design gets exactly the all-pairs estimate", {
  x <- partner_fixture(n_cols = 15)
  groups <- design_groups(15, 4)
  for (method in c("trimmedmean", "mode")) {
    tuning <- if (method == "mode") list(200L, 1, 3, "nrd", 0.7) else list(0.2)
    estimator <- list(routine = routines$pairdiff[[method]],
                      arguments = c(list(10L), tuning, list("present")))
    pairs <- group_pairs(x, groups, estimator, NULL)
    all_pairs <- unname(pairwise_differences(x, method))
    expect_identical(pairs$difference, all_pairs[cbind(pairs$from, pairs$to)], label = method)
    expect_true(all(pairs$from > pairs$to))
    expect_false(anyDuplicated(paste(pairs$from, pairs$to)) > 0)
  }
})

test_that("a sparse design lands near all pairs and says what it compared", {
  x <- partner_fixture(n_rows = 200, n_cols = 60)
  exact <- velmora(x)
  sparse <- velmora(x, partners = 8, clusters = rep(1:2, 30))
  expect_lt(max(abs(sparse$offsets - exact$offsets)), 0.05)
  expect_identical(sparse$partners, 8)
  expect_gt(sparse$edges[["within"]], 30 * 8 / 2)
  expect_lt(sparse$edges[["within"]], 2 * 29 * 30 / 2)
  expect_identical(sparse$edges[["between"]], 1L)
  expect_identical(velmora(x, partners = 8)$edges[["between"]], 0L)
  expect_identical(sparse$normalised, x - rep(sparse$offsets, each = nrow(x)))
})

test_that("the same call gives the same result and leaves the random stream alone", {
  x <- partner_fixture(n_cols = 40)
  set.seed(42)
  seed <- .Random.seed
  first <- velmora(x, "mode", partners = 5)
  expect_identical(.Random.seed, seed)
  expect_identical(velmora(x, "mode", partners = 5), first)
  saved <- .Random.seed
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  rm(".Random.seed", envir = globalenv())
  velmora(x, partners = 5)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
})

test_that("samples that cannot be linked get NA and one warning that names them", {
  x <- partner_fixture(n_cols = 20)
  x[, 4] <- NA
  x[-(1:5), 11] <- NA
  linked <- setdiff(seq_len(ncol(x)), c(4, 11))
  for (names in list(colnames(x), NULL)) {
    colnames(x) <- names
    expect_warning(fit <- velmora(x, partners = 19), class = "velmora_unlinked_warning",
                   regexp = if (is.null(names)) "2 samples cannot be linked to the others: 4, 11." else "s04, s11",
                   fixed = TRUE)
    expect_identical(unname(is.na(fit$offsets)), seq_len(ncol(x)) %in% c(4, 11))
    expect_true(all(is.na(fit$normalised[, c(4, 11)])))
    expect_equal(unname(fit$offsets[linked]), unname(velmora(x[, linked])$offsets),
                 tolerance = 1e-8)
  }
  expect_warning(velmora(x, partners = 3), "4, 11", class = "velmora_unlinked_warning")
})

test_that("a cluster whose representative shares too few rows is unlinked as a whole", {
  x <- partner_fixture(n_cols = 12)
  x[-(1:6), 9:12] <- NA
  clusters <- rep(1:3, each = 4)
  expect_warning(fit <- velmora(x, clusters = clusters, partners = 3),
                 "s09, s10, s11, s12", class = "velmora_unlinked_warning")
  expect_true(all(is.na(fit$offsets[9:12])))
  expect_false(anyNA(fit$offsets[1:8]))
})

test_that("a matrix-like object is read only in column blocks", {
  x <- partner_fixture(n_cols = 30)
  widest <- new.env()
  widest$columns <- 0
  blocks <- structure(list(data = x), class = "velmora_test_blocks")
  dim.velmora_test_blocks <- function(x) dim(x$data)
  dimnames.velmora_test_blocks <- function(x) dimnames(x$data)
  `[.velmora_test_blocks` <- function(x, i, j, drop = FALSE) {
    widest$columns <- max(widest$columns, if (missing(j)) ncol(x$data) else length(j))
    x$data[i, j, drop = FALSE]
  }
  anyNA.velmora_test_blocks <- function(x, recursive = FALSE) anyNA(x$data)
  Summary.velmora_test_blocks <- function(..., na.rm = FALSE) get(.Generic)(..1$data, na.rm = na.rm)
  t.velmora_test_blocks <- function(x) t(x$data)
  registerS3method("dim", "velmora_test_blocks", dim.velmora_test_blocks)
  registerS3method("dimnames", "velmora_test_blocks", dimnames.velmora_test_blocks)
  registerS3method("[", "velmora_test_blocks", `[.velmora_test_blocks`)
  registerS3method("anyNA", "velmora_test_blocks", anyNA.velmora_test_blocks)
  registerS3method("Summary", "velmora_test_blocks", Summary.velmora_test_blocks)
  registerS3method("t", "velmora_test_blocks", t.velmora_test_blocks)
  fit <- velmora(blocks, partners = 4)
  expect_identical(fit$offsets, velmora(x, partners = 4)$offsets)
  expect_lt(widest$columns, ncol(x) / 2)
})

test_that("a DelayedArray is normalised like the matrix it holds", {
  skip_if_not_installed("DelayedArray")
  x <- partner_fixture(n_cols = 30)
  fit <- velmora(DelayedArray::DelayedArray(x), partners = 6)
  expect_identical(fit$offsets, velmora(x, partners = 6)$offsets)
  expect_equal(as.matrix(fit$normalised), velmora(x, partners = 6)$normalised)
})

test_that("bad `partners`, `BPPARAM` and `in_place = TRUE` are refused", {
  x <- partner_fixture()
  cases <- list(
    list(args = list(partners = 0), text = "`partners` must be NULL or a single whole number >= 3, not the number 0."),
    # Groups of two make a chain, not an expander.
    list(args = list(partners = 2), text = "`partners` must be NULL or a single whole number >= 3, not the number 2."),
    list(args = list(partners = 2.5), text = "not the number 2.5."),
    list(args = list(partners = NA), text = "not NA."),
    list(args = list(partners = Inf), text = "not the number Inf."),
    list(args = list(partners = c(5, 6)), text = "not a numeric vector of length 2."),
    list(args = list(partners = "5"), text = "not the string \"5\"."),
    list(args = list(partners = 5, BPPARAM = 2), text = "`BPPARAM` must be NULL or a BiocParallel backend"),
    list(args = list(partners = 5, BPPARAM = list()), text = "not a list."),
    list(args = list(partners = 5, in_place = TRUE), text = "`in_place` must be FALSE when `partners` is given, not TRUE."),
    list(args = list(partners = 5, niter_irls = -1), text = "`niter_irls` must be a whole number from 0 to 2147483647, not the number -1."),
    list(args = list(partners = 5, clusters = 1:3), text = "not an integer vector of length 3 for 16 columns."),
    list(args = list(partners = 5, clusters = c(NA, rep(1, 15))), text = "not NA at position 1."),
    # Ranges and strings are checked as without `partners`.
    list(args = list(method = "trimmedmean", trim = 0.7, partners = 5), text = "`trim` must be a number from 0 to below 0.5, not the number 0.7."),
    list(args = list(na_mode = "sometimes", partners = 5), text = "`na_mode` must be one of \"check\", \"present\", \"unchecked\", not the string \"sometimes\"."),
    list(args = list(partners = 5, min_value_count = 81), text = "`x` must be a matrix of at least 81 rows, as `min_value_count` asks, not one of 80 rows.")
  )
  for (case in cases) {
    expect_error(do.call(velmora, c(list(x), case$args)), case$text, fixed = TRUE,
                 class = "velmora_input_error")
  }
  expect_error(velmora(list(1, 2), partners = 5), class = "velmora_input_error")
})
# Samples observed in random windows of rows, some empty, some with a
# handful of values, in clusters of random sizes: ties, lone samples,
# all-NA columns and clusters of one all occur.
random_design_fixture <- function(seed) {
  set.seed(seed)
  n_rows <- 30L
  n_cols <- sample(2:9, 1)
  x <- matrix(rnorm(n_rows * n_cols, 20), n_rows, n_cols) + rep(rnorm(n_cols), each = n_rows)
  for (j in seq_len(n_cols)) {
    keep <- (sample(n_rows, 1) + seq_len(sample(c(0, 4, 12, 20, 30), 1)) - 2L) %% n_rows + 1L
    x[-keep, j] <- NA
  }
  colnames(x) <- paste0("s", seq_len(n_cols))
  clusters <- if (seed %% 3 == 0) NULL else sample(c("a", "b", "c"), n_cols, replace = TRUE)
  list(x = x, clusters = clusters, method = measures[[seed %% 5 + 1]])
}

test_that("partners that compare every pair give the all-pairs offsets and unlinked samples", {
  set.seed(1)
  first <- matrix(rnorm(400, 20), 50, 8, dimnames = list(NULL, paste0("s", 1:8))) +
    rep(rnorm(8), each = 50)
  first[, 7] <- NA
  # Two blocks of three samples on disjoint rows; the second has more values.
  blocks <- matrix(rnorm(240, 20), 40, 6, dimnames = list(NULL, paste0("s", 1:6)))
  blocks[21:40, 1:3] <- NA
  blocks[c(1:20, 21:23), 4:6] <- NA
  blocks[1:3, 4:6] <- rnorm(9, 20)
  lone <- matrix(rnorm(60), 20, 3, dimnames = list(NULL, paste0("s", 1:3)))
  lone[, 2:3] <- NA
  fixtures <- c(
    list(list(x = first, clusters = c(1, 1, 1, 2, 2, 2, 3, 3), method = "median"),
         list(x = blocks, clusters = NULL, method = "median"),
         list(x = lone, clusters = NULL, method = "median")),
    lapply(1:60, random_design_fixture)
  )
  for (i in seq_along(fixtures)) {
    f <- fixtures[[i]]
    sizes <- if (is.null(f$clusters)) ncol(f$x) else c(table(f$clusters), length(unique(f$clusters)))
    k <- max(3, max(sizes) - 1)
    exact <- suppressWarnings(velmora(f$x, f$method, clusters = f$clusters, min_value_count = 3L))
    sparse <- suppressWarnings(velmora(f$x, f$method, clusters = f$clusters, min_value_count = 3L,
                                       partners = k))
    label <- sprintf("fixture %d (%s)", i, f$method)
    expect_equal(sparse$offsets, exact$offsets, tolerance = 1e-8, label = label)
    expect_identical(sparse$unlinked, exact$unlinked, label = label)
  }
})

# The eccentricity of each of `sources` in the graph of `edges` over n
# nodes: breadth-first search from all of them at once.
eccentricities <- function(edges, n, sources) {
  adjacent <- Matrix::sparseMatrix(i = c(edges[, 1], edges[, 2]), j = c(edges[, 2], edges[, 1]),
                                   x = 1, dims = c(n, n))
  reached <- matrix(FALSE, n, length(sources))
  reached[cbind(sources, seq_along(sources))] <- TRUE
  eccentricity <- integer(length(sources))
  step <- 0L
  repeat {
    grown <- as.matrix(adjacent %*% reached) > 0 | reached
    growing <- colSums(grown) > colSums(reached)
    if (!any(growing)) break
    step <- step + 1L
    eccentricity[growing] <- step
    reached <- grown
  }
  eccentricity[colSums(reached) < n] <- Inf
  eccentricity
}

test_that("the design is an expander from 3 partners on, with a short diameter", {
  # The diameter exactly up to 1000 samples; at 10 000 with 20 partners an
  # upper bound, twice the eccentricity of the most central of 50 samples
  # (with 3 or 4 partners that bound is too loose and the exact diameter too
  # slow to compute here).
  cases <- data.frame(n = c(rep(c(100, 1000), each = 3), 10000), k = c(3, 4, 20, 3, 4, 20, 20))
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]
    k <- cases$k[i]
    edges <- design_edges(draw_designs(n, k)[[1L]])
    diameter <- if (n <= 1000) max(eccentricities(edges, n, seq_len(n))) else
      2 * min(eccentricities(edges, n, seq(1, n, length.out = 50)))
    expect_lte(diameter, 2 * log2(n) + 2, label = sprintf("n = %d, partners = %d", n, k))
  }
})

test_that("each task reads its groups' columns, and its groups are positions in them", {
  design_tasks <- velmora:::design_tasks
  set.seed(7)
  groups <- lapply(sample(2:6, 400, replace = TRUE), function(size) sample.int(300, size))
  for (block in c(1024, 2^22)) {
    withr::local_options(velmora.block_size = block)
    tasks <- design_tasks(groups, n_rows = 40, workers = 2L)
    # Every group once, in order, read back through its task's columns.
    expect_identical(unlist(lapply(tasks, function(task) lapply(task$groups, function(g) task$columns[g])),
                            recursive = FALSE), groups)
    for (task in tasks) {
      members <- unlist(lapply(task$groups, function(g) task$columns[g]))
      expect_identical(task$columns, sort.int(unique(members)))
    }
  }
})
