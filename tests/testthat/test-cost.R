# The announcement of long runs.

cost_message_of <- function(expr) {
  tryCatch({ expr; NULL }, velmora_cost_message = function(m) m)
}

test_that("a run expected to be long is announced before it starts, an ordinary one is not", {
  set.seed(3)
  cases <- list(
    # A table with samples in rows: 3000 "samples" of 24 features.
    list(x = matrix(rnorm(24 * 3000, 20), 24), method = "median", announced = TRUE),
    list(x = matrix(rnorm(2000 * 1200, 20), 2000), method = "mode", announced = TRUE),
    list(x = matrix(rnorm(2000 * 400, 20), 2000), method = "median", announced = FALSE),
    # A targeted panel: fewer features than samples, and quick.
    list(x = matrix(rnorm(92 * 500, 20), 92), method = "median", announced = FALSE),
    list(x = matrix(rnorm(2000 * 40, 20), 2000), method = "mode", announced = FALSE)
  )
  for (case in cases) {
    message <- cost_message_of(velmora(case$x, case$method))
    expect_identical(!is.null(message), case$announced, info = paste(dim(case$x), collapse = " x "))
  }
  message <- cost_message_of(velmora(cases[[1]]$x))
  expect_s3_class(message, c("velmora_cost_message", "message"))
  expect_match(gsub("\\s+", " ", conditionMessage(message)), paste(
    "^This normalisation of 3000 samples is expected to take about [0-9]+ (s|min)[.]",
    "velmora[(][)] expects samples in columns and features in rows; transpose `x` if it holds",
    "samples in rows[.] For thousands of samples, `partners = 20` compares each sample with",
    "about 20 others instead of all of them [(]see [?]velmora, \"Large cohorts\"[)][.]$"))
})
