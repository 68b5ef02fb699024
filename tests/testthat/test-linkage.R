# Which samples the pairwise graph links, and what velmora() does with the
# others.

# Components by breadth-first search over an adjacency matrix: the slow,
# obvious version of largest_component().
# Ties go to the component with the most finite values, then the lowest node.
components_reference <- function(adjacent, weights = numeric(nrow(adjacent))) {
  label <- rep(NA_integer_, nrow(adjacent))
  for (start in seq_len(nrow(adjacent))) {
    if (!is.na(label[start])) next
    queue <- start
    label[start] <- start
    while (length(queue)) {
      node <- queue[1]
      queue <- queue[-1]
      new <- which(adjacent[node, ] & is.na(label))
      label[new] <- start
      queue <- c(queue, new)
    }
  }
  sizes <- tabulate(label, nrow(adjacent))
  totals <- vapply(seq_len(nrow(adjacent)), function(l) sum(weights[label == l]), 0)
  best <- seq_len(nrow(adjacent))[sizes == max(sizes)]
  best <- best[totals[best] == max(totals[best])]
  label == best[1]
}

# Whether each pair of columns shares at least `m` finite rows: all pairs.
shared_reference <- function(finite, m) {
  shared <- crossprod(finite * 1) >= m
  diag(shared) <- FALSE
  shared
}

# Samples observed in windows of rows, so that groups, bridges through
# badly observed samples and lone samples all occur.
window_fixture <- function(seed, n_rows = 40L, n_cols = 10L) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n_rows * n_cols, mean = 20), n_rows, n_cols)
  for (j in seq_len(n_cols)) {
    start <- sample(n_rows, 1)
    len <- sample(c(0L, 5L, 12L, 20L, 40L), 1)
    keep <- (start + seq_len(len) - 1L - 1L) %% n_rows + 1L
    x[-keep, j] <- NA
  }
  x
}

test_that("the largest component is found whatever the order of the edges", {
  cases <- list(
    list(n = 5, edges = rbind(c(4, 5), c(1, 2), c(2, 3)), expected = c(TRUE, TRUE, TRUE, FALSE, FALSE)),
    # Ties: the lowest node, unless weights differ.
    list(n = 5, edges = rbind(c(1, 2), c(4, 5)), expected = c(TRUE, TRUE, FALSE, FALSE, FALSE)),
    list(n = 5, edges = rbind(c(1, 2), c(4, 5)), weights = c(1, 1, 0, 2, 1),
         expected = c(FALSE, FALSE, FALSE, TRUE, TRUE)),
    list(n = 5, edges = rbind(c(5, 4), c(3, 4)), expected = c(FALSE, FALSE, TRUE, TRUE, TRUE)),
    list(n = 3, edges = matrix(0L, 0, 2), expected = c(TRUE, FALSE, FALSE)),
    list(n = 3, edges = matrix(0L, 0, 2), weights = c(8, 80, 0), expected = c(FALSE, TRUE, FALSE)),
    list(n = 1, edges = matrix(0L, 0, 2), expected = TRUE)
  )
  for (case in cases) {
    weights <- if (is.null(case$weights)) numeric(case$n) else case$weights
    for (order in list(seq_len(nrow(case$edges)), rev(seq_len(nrow(case$edges))))) {
      expect_identical(
        velmora:::largest_component(case$n, case$edges[order, , drop = FALSE], weights),
        case$expected)
    }
  }
})

test_that("linking through hubs finds the same component as comparing all pairs", {
  for (seed in 1:40) {
    x <- window_fixture(seed)
    finite <- is.finite(x)
    for (block in c(1L, 3L, 100L)) {
      linked <- velmora:::linked_by_shared_rows(ncol(x), function(nodes) finite[, nodes, drop = FALSE],
                                                10L, block)
      expect_identical(linked, components_reference(shared_reference(finite, 10L),
                                                    colSums(finite)),
                       info = paste(seed, block))
    }
  }
})

test_that("two groups that only their poorly observed members link are found linked", {
  # Samples 1-2 observe rows 1-40 and 4-5 rows 61-100; sample 3 (rows 11-45)
  # and sample 6 (rows 36-70) share rows 36-45, the only link between the
  # two groups, and neither is a hub.
  x <- matrix(NA_real_, 100, 6)
  x[1:40, 1:2] <- 1
  x[11:45, 3] <- 1
  x[61:100, 4:5] <- 1
  x[36:70, 6] <- 1
  finite <- is.finite(x)
  linked <- velmora:::linked_by_shared_rows(6L, function(nodes) finite[, nodes, drop = FALSE],
                                            10L, 2L)
  expect_true(all(linked))
  # One shared row fewer splits them; of two groups of three the one with
  # more finite values (115 against 114) is kept.
  x[45, 3] <- NA
  linked <- velmora:::linked_by_shared_rows(6L, function(nodes) is.finite(x[, nodes, drop = FALSE]),
                                            10L, 2L)
  expect_identical(linked, c(FALSE, FALSE, FALSE, TRUE, TRUE, TRUE))
})

test_that("unlinked samples are exactly those that leave the routine's graph singular", {
  # The routine itself is the judge: without the unlinked samples no solve
  # is singular, and adding any one of them back makes one singular.
  for (seed in 1:12) {
    x <- window_fixture(seed, n_cols = 8L)
    clusters <- rep(c(2L, 1L), length.out = ncol(x))
    unlinked <- velmora:::unlinked_samples(x, clusters, 10L)
    singular <- function(columns) {
      lines <- utils::capture.output(
        invisible(routine("velmora_median", x[, columns, drop = FALSE] + 0, clusters[columns],
                          10L, 0L, "check")),
        type = "message")
      any(grepl("singular", lines))
    }
    kept <- which(!unlinked)
    expect_false(singular(kept), info = seed)
    for (j in which(unlinked)) expect_true(singular(sort(c(kept, j))), info = paste(seed, j))
  }
})

test_that("a cluster is unlinked when too few of its members are finite for its representative", {
  # Cluster 1 has four members, so its representative needs two finite
  # values in a row: it has them in rows 1-30 only. Cluster 2 (one sample)
  # shares rows 1-5 of those and rows 31-60 where one member alone is
  # finite; cluster 3 observes rows 1-30 only.
  x <- matrix(stats::rnorm(60 * 7, mean = 20), 60, 7,
              dimnames = list(NULL, c(paste0("a", 1:4), "b", paste0("c", 1:2))))
  x[31:60, c(2:4, 6:7)] <- NA
  x[6:30, "b"] <- NA
  clusters <- c(1, 1, 1, 1, 2, 3, 3)
  expect_identical(velmora:::unlinked_samples(x, clusters, 10L),
                   c(FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, FALSE))
  # With a lone member, the representative is that member's own values.
  expect_false(any(velmora:::unlinked_samples(x, c(1, 2, 2, 2, 3, 4, 4), 10L)))
})

test_that("velmora() normalises the linked samples exactly as without the others", {
  x <- shifted_matrix(n = 80L)
  x <- cbind(x, s7 = NA, s8 = c(stats::rnorm(8, 20), rep(NA, 72)))
  x[-(1:8), "s1"] <- NA
  # "b" comes first among all samples, but after "a" among the linked ones;
  # s1, with 8 values, is left out rather than s3, which shares its cluster.
  clusters <- c("b", "a", "b", "a", "c", "c", "b", "a")
  linked <- 2:6
  expected <- velmora(x[, linked], clusters = clusters[linked])
  expect_warning(fit <- velmora(x, clusters = clusters), class = "velmora_unlinked_warning")
  expect_identical(fit$offsets[linked], expected$offsets)
  expect_identical(fit$normalised[, linked], expected$normalised)
  expect_identical(unname(fit$offsets[-linked]), rep(NA_real_, 3))
  expect_true(all(is.na(fit$normalised[, -linked])))
  expect_identical(dimnames(fit$normalised), dimnames(x))
  expect_identical(fit$unlinked, c("s1", "s7", "s8"))
  expect_identical(fit$clusters, factor(clusters, levels = c("b", "a", "c")))
})

test_that("one warning names the unlinked samples, says why and what to change", {
  x <- shifted_matrix()
  x[, 2] <- NA
  x[-(1:5), 6] <- NA
  for (names in list(colnames(x), NULL)) {
    colnames(x) <- names
    warnings <- list()
    withCallingHandlers(velmora(x), warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    expect_length(warnings, 1L)
    expect_s3_class(warnings[[1]], "velmora_unlinked_warning")
    shown <- if (is.null(names)) "2, 6" else "s2, s6"
    expect_identical(conditionMessage(warnings[[1]]), paste0(
      "2 samples cannot be linked to the others: ", shown, ". Each has no chain of pairs ",
      "sharing at least 10 finite rows (`min_value_count`) to the rest of its cluster, or its ",
      "cluster to the other clusters, so its offset and its column of `normalised` are NA. To ",
      "link them, lower `min_value_count`, or leave them out."))
  }
  expect_identical(suppressWarnings(velmora(x, min_value_count = 5L))$unlinked, "2")
})

test_that("with in_place = TRUE unlinked samples stop the call before anything is written", {
  x <- shifted_matrix()
  x[, 4] <- NA
  before <- x + 0
  expect_input_error(velmora(x, in_place = TRUE), paste(
    "`x` must be a matrix whose samples can all be linked when `in_place` is TRUE, not one",
    "where s4 cannot (see `min_value_count`)."))
  expect_identical(x, before)
})

test_that("an empty column read from a file is a numeric NA sample, left unlinked", {
  x <- shifted_matrix()
  frame <- as.data.frame(x)
  frame$s3 <- NA
  expected <- x
  expected[, "s3"] <- NA
  fit <- suppressWarnings(velmora(frame))
  expect_identical(fit$offsets, suppressWarnings(velmora(expected))$offsets)
  expect_identical(fit$unlinked, "s3")
  expect_true(is.double(fit$normalised))
  # No pair of these has an estimate: none is linked, not even one alone.
  for (empty in list(matrix(NA, 20, 3), cbind(matrix(NA, 20, 2), 1:20))) {
    expect_identical(suppressWarnings(velmora(empty, min_value_count = 1L))$offsets,
                     rep(NA_real_, 3))
  }
})

test_that("a star whose hub is the highest node takes two rounds, not one per leaf", {
  # Hooking onto any smaller neighbour took a round per leaf: minutes here.
  roots <- run_in_subprocess({
    n <- 200000L
    velmora:::graph_components(rep(n, n - 1L), seq_len(n - 1L), n)
  }, timeout = 60)
  expect_identical(roots, rep(1L, 200000L))
  expect_identical(velmora:::largest_component(0L, matrix(0L, 0, 2)), logical())
})
