solve_graph <- function(M, niter_irls = 0L) routine("solve_graph_laplacian", M, niter_irls)

singular_line <- "\nwarning: solve(): system is singular; attempting approx solution\n"

# Everything written to R's error stream while `expr` runs, byte for byte.
error_stream <- function(expr) {
  file <- tempfile()
  on.exit(unlink(file))
  con <- file(file, open = "wt")
  sink(con, type = "message")
  tryCatch(force(expr), finally = {
    sink(type = "message")
    close(con)
  })
  text <- readChar(file, file.size(file), useBytes = TRUE)
  if (length(text) == 0) "" else text
}

# M(i, j) = c_i - c_j for every i != j.
consistent <- function(centres) outer(centres, centres, "-")

# A consistent matrix with noise, antisymmetric as the pairwise engine
# makes it.
noisy <- function(n, seed) {
  set.seed(seed)
  noise <- matrix(rnorm(n * n, sd = 0.3), n, n)
  noise[upper.tri(noise)] <- -t(noise)[upper.tri(noise)]
  diag(noise) <- 0
  consistent(rnorm(n)) + noise
}

test_that("the graph solve matches the slow reference", {
  M <- noisy(6, seed = 4)
  M[2, 5] <- M[5, 2] <- NaN
  M[1, 6] <- M[1, 6] + 4
  M[6, 1] <- M[6, 1] - 4
  for (niter_irls in c(-1L, 0L, 1L, 4L)) {
    expect_equal(solve_graph(M, niter_irls), ref_solve_graph(M, niter_irls), tolerance = 1e-10,
                 info = niter_irls)
  }
})

test_that("a 2 x 2 matrix gives (d/2, -d/2) whatever its second row and niter_irls", {
  for (niter_irls in c(-1L, 0L, 1L, 5L)) {
    for (below in c(77, NaN)) {
      expect_equal(solve_graph(matrix(c(0, below, 3, 0), 2), niter_irls), c(1.5, -1.5))
    }
  }
})

test_that("an exactly consistent matrix gives the centred offsets for any niter_irls", {
  centres <- c(2, -1, 0.5, 7, 3.25)
  for (niter_irls in c(0L, 1L, 3L, 10L)) {
    expect_equal(solve_graph(consistent(centres), niter_irls), centres - mean(centres),
                 tolerance = 1e-12)
  }
  # An integer matrix is converted.
  integers <- consistent(c(4L, 1L, 9L))
  expect_type(integers, "integer")
  expect_equal(solve_graph(integers, 2L), c(4, 1, 9) - mean(c(4, 1, 9)), tolerance = 1e-12)
})

test_that("reweighting moves the fit away from one grossly wrong pair, step by step", {
  set.seed(3)
  centres <- rnorm(6)
  M <- consistent(centres)
  M[2, 5] <- M[2, 5] + 100
  M[5, 2] <- M[5, 2] - 100
  error <- sapply(c(0L, 1L, 2L, 3L, 5L, 10L), function(niter_irls) {
    max(abs(solve_graph(M, niter_irls) - (centres - mean(centres))))
  })
  expect_true(all(diff(error) < 0))
  expect_gt(error[1], 10)
  expect_lt(error[6], 1e-3)
})

test_that("NaN, infinite and diagonal cells, the last row and extra columns have no effect", {
  M <- noisy(5, seed = 11)
  M[1, 3] <- M[3, 1] <- NaN
  reference <- solve_graph(M, 3L)
  variants <- list(
    infinite = replace(M, cbind(c(1, 3), c(3, 1)), c(Inf, -Inf)),
    na = replace(M, cbind(c(1, 3), c(3, 1)), NA),
    diagonal = `diag<-`(M, c(99, NaN, -Inf, 1e300, NA)),
    last_row = `[<-`(M, 5, 1:4, c(1000, -3, NaN, 8)),
    extra_columns = cbind(M, 42, NaN)
  )
  for (name in names(variants)) {
    expect_identical(solve_graph(variants[[name]], 3L), reference, info = name)
  }
  # The missing pair really is left out: filling it in changes the result.
  expect_false(isTRUE(all.equal(solve_graph(noisy(5, seed = 11), 3L), reference)))
})

test_that("the routine returns a plain vector of one offset per row, with mean 0", {
  M <- noisy(7, seed = 2)
  v <- solve_graph(M, 2L)
  expect_type(v, "double")
  expect_null(attributes(v))
  expect_length(v, 7)
  expect_equal(mean(v), 0, tolerance = 1e-12)
})

test_that("no edges give zero offsets and one singular warning line per solve", {
  M <- matrix(NaN, 4, 4)
  diag(M) <- 0
  M[2, 3] <- Inf
  for (niter_irls in c(-2L, 0L, 3L)) {
    text <- error_stream(v <- solve_graph(M, niter_irls))
    expect_identical(v, rep(0, 4))
    expect_identical(text, strrep(singular_line, 1 + max(niter_irls, 0)))
  }
})

test_that("the solve warnings are lines on the error stream, not R warnings", {
  M <- matrix(NaN, 3, 3)
  expect_no_warning(capture.output(invisible(solve_graph(M, 1L)), type = "message"))
  seen <- capture.output(invisible(suppressWarnings(solve_graph(M, 1L))), type = "message")
  line <- "warning: solve(): system is singular; attempting approx solution"
  expect_identical(seen, rep(c("", line), 2))
  expect_identical(error_stream(suppressWarnings(solve_graph(M, 0L))), singular_line)
})

test_that("too few rows or columns are Armadillo's bounds errors", {
  for (M in list(matrix(0, 0, 0), matrix(0, 1, 1), matrix(0, 1, 3))) {
    expect_cpp_error(solve_graph(M), "Mat::submat(): indices out of bounds or incorrectly used",
                     "std::out_of_range")
  }
  expect_cpp_error(solve_graph(matrix(0, 3, 2)), "Mat::operator(): index out of bounds",
                   "std::out_of_range")
})

test_that("the matrix is checked for its dim before its type", {
  expect_cpp_error(solve_graph(c(0, 1, -1, 0)), "Not a matrix.", "Rcpp::not_a_matrix")
  expect_cpp_error(solve_graph(c("0", "1", "-1", "0")), "Not a matrix.", "Rcpp::not_a_matrix")
  expect_cpp_error(solve_graph(matrix(c("0", "1", "-1", "0"), 2)),
                   "Not compatible with requested type: [type=character; target=double].",
                   "Rcpp::not_compatible")
})

test_that("laplacian_solver rejects too small systems with Armadillo's bounds errors", {
  k <- kernel_module()
  submat <- "Mat::submat(): indices out of bounds or incorrectly used"
  expect_cpp_error(k$k_laplacian_solver(matrix(0, 0, 0), numeric()), submat, "std::out_of_range")
  expect_cpp_error(k$k_laplacian_solver(matrix(4, 1, 1), 1), submat, "std::out_of_range")
  expect_cpp_error(k$k_laplacian_solver(matrix(1, 3, 1), c(1, 2, 3)), submat,
                   "std::out_of_range")
  expect_cpp_error(k$k_laplacian_solver(matrix(1, 3, 3), 1),
                   "Col::subvec(): indices out of bounds or incorrectly used", "std::out_of_range")
})

test_that("laplacian_solver never reads the last row and column of L nor the last entry of b", {
  k <- kernel_module()
  # A path 1 - 2 - 3 with weights 2 and 1.
  L <- matrix(c(2, -2, 0, -2, 3, -1, 0, -1, 1), 3)
  b <- c(4, -1, -3)
  x <- k$k_laplacian_solver(L, b)
  expect_equal(mean(x), 0, tolerance = 1e-15)
  expect_equal(as.vector(L %*% x), b, tolerance = 1e-12)
  garbage <- L
  garbage[3, ] <- NaN
  garbage[, 3] <- c(Inf, -5, NA)
  expect_identical(k$k_laplacian_solver(garbage, c(4, -1, NaN)), x)
  # Two nodes: y = b(0) / L(0, 0), spread as (y/2, -y/2).
  expect_identical(k$k_laplacian_solver(matrix(c(4, NaN, 7, NaN), 2), c(2, NaN)), c(0.25, -0.25))
})

test_that("a nearly singular system writes the close-to-singular line with its rcond", {
  k <- kernel_module()
  # Reduced block (2, 1; 1, 0.5 + 2^-52): determinant 2^-51, rcond below eps.
  L <- matrix(c(2, 1, 0, 1, 0.5 + 2^-52, 0, 0, 0, 0), 3)
  text <- error_stream(x <- suppressWarnings(k$k_laplacian_solver(L, c(1, 1, 0))))
  pattern <- paste0("^\nwarning: solve\\(\\): system is close to singular; rcond: ",
                    "([0-9.]+e-[0-9]+); attempting approx solution\n$")
  expect_match(text, pattern)
  rcond <- as.numeric(sub(pattern, "\\1", text))
  expect_true(rcond > 0 && rcond < .Machine$double.eps)
  expect_equal(mean(x), 0, tolerance = 1e-15)
})

test_that("a system the least-squares fallback cannot solve is an R error after its warning", {
  k <- kernel_module()
  L <- matrix(c(NaN, 1, 0, 1, NaN, 0, 0, 0, 0), 3)
  text <- error_stream(err <- condition_of(k$k_laplacian_solver(L, c(1, 1, 0))))
  expect_identical(text, singular_line)
  expect_identical(conditionMessage(err), "solve(): solution not found")
  expect_identical(class(err), cpp_classes("std::runtime_error"))
})

# solve_offsets() from R.

test_that("solve_offsets() names the offsets and recovers a consistent matrix", {
  truth <- c(a = 3, b = -1, c = 0.5, d = 2)
  d <- outer(truth, truth, "-")
  expect_equal(solve_offsets(d), truth - mean(truth), tolerance = 1e-10)
  expect_named(solve_offsets(unname(d)), NULL)
  colnames_only <- d
  rownames(colnames_only) <- NULL
  expect_named(solve_offsets(colnames_only), names(truth))
})

test_that("solve_offsets() refuses a matrix that is not antisymmetric and names the cell", {
  expect_input_error(solve_offsets(as.matrix(dist(1:5))), paste(
    "`x` must be antisymmetric (`x[s, r]` equal to `-x[r, s]`, or both missing), not a matrix",
    "with x[1, 2] = 1 and x[2, 1] = 1."))
  expect_error(solve_offsets(matrix(1:16, 4)), "x[1, 2] = 5 and x[2, 1] = 2", fixed = TRUE,
               class = "velmora_input_error")
  # A pair missing on one side only is as ambiguous.
  d <- outer(1:3, 1:3, "-")
  d[1, 3] <- NaN
  expect_error(solve_offsets(d), "x[1, 3] = NaN and x[3, 1] = 2", fixed = TRUE,
               class = "velmora_input_error")
  # The engine's own output passes, with its NaN pairs and rounding-sized
  # differences, and so does a pair missing on both sides.
  x <- matrix(rnorm(60 * 4), 60, 4)
  x[1:55, 4] <- NA
  pairs <- pairwise_differences(x)
  expect_true(is.nan(pairs[4, 1]))
  expect_silent(suppressWarnings(solve_offsets(pairs)))
  d[3, 1] <- NA
  d[1, 2] <- d[1, 2] + 1e-12
  expect_length(suppressWarnings(solve_offsets(d)), 3L)
})
