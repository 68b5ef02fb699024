# Every condition velmora raises: its class, the call it names and the
# words that matter. Values are substituted, never read as cli markup.

test_that("each condition has its class, names the call and keeps the values as given", {
  user_call <- quote(velmora(x))
  caught <- function(expr) tryCatch(expr, condition = identity)
  cases <- list(
    list(caught(velmora:::abort_input("clusters", "one label per {column}", "{a}", user_call)),
         "velmora_input_error", "`clusters` must be one label per {column}, not the string \"{a}\"."),
    list(caught(velmora:::warn_unlinked(c("s{1}", "s2"), 10L, "lower `min_value_count`", user_call)),
         "velmora_unlinked_warning", "2 samples cannot be linked to the others: s{1}, s2."),
    list(caught(velmora:::warn_unlinked("s1", 10L, "raise `partners`", user_call)),
         "velmora_unlinked_warning", "1 sample cannot be linked to the others: s1. Each has"),
    list(caught(velmora:::warn_not_log_scale(12345, user_call)), "velmora_scale_warning",
         "they reach 12345."),
    list(caught(velmora:::warn_solve(c("solve(): a {b}", "second (2 times)"), user_call)),
         "velmora_solve_warning", "solve(): a {b}"),
    list(caught(velmora:::warn_solve_capped(5L, c(0L, 2L), c(0.1, 0.2), user_call)),
         "velmora_solve_warning", "cap of 5 iterations in the unweighted fit, reweighting step 2"),
    list(caught(velmora:::warn_backend_unused(user_call)), "velmora_backend_warning",
         "`BPPARAM` is used only with `partners`"),
    list(caught(velmora:::warn_nonpositive(1L, user_call)), "velmora_nonpositive_warning",
         "has 1 value at or below zero")
  )
  for (case in cases) {
    parent <- if (inherits(case[[1]], "error")) "velmora_error" else "velmora_warning"
    expect_s3_class(case[[1]], c(case[[2]], parent))
    expect_identical(conditionCall(case[[1]]), user_call, label = case[[2]])
    expect_match(gsub("\\s+", " ", conditionMessage(case[[1]])), case[[3]], fixed = TRUE,
                 label = case[[2]])
  }
  # What a handler reads without parsing the message.
  expect_identical(cases[[1]][[1]]$argument, "clusters")
  expect_identical(cases[[2]][[1]]$samples, c("s{1}", "s2"))
  expect_identical(caught(velmora:::abort_backend("SerialParam", c(x = "failed"), FALSE,
                                                  user_call))$backend, "SerialParam")
  messages <- list(
    list(caught(velmora:::inform_replace("assay \"{v}\"", character())), "velmora_replace_message",
         "Replacing assay \"{v}\" of an earlier run."),
    list(caught(velmora:::inform_cost(300, 4000L)), "velmora_cost_message",
         "This normalisation of 4000 samples is expected to take about 5 min.")
  )
  for (case in messages) {
    expect_s3_class(case[[1]], c(case[[2]], "velmora_message", "message"))
    expect_match(gsub("\\s+", " ", conditionMessage(case[[1]])), case[[3]], fixed = TRUE)
  }
})

test_that("every class has its fixed fields, listed in ?velmora and known to the raisers", {
  fields <- velmora:::condition_fields
  # Every class the sources name is declared.
  sources <- unlist(lapply(list.files(file.path(package_sources(), "..", "R"), full.names = TRUE),
                           readLines))
  named <- unique(unlist(regmatches(sources, gregexpr(
    "\"velmora_[a-z_]+_(error|warning|message)\"", sources))))
  expect_setequal(gsub("\"", "", named), names(fields))
  # ?velmora's "Conditions" lists each class with its fields.
  help <- paste(readLines(file.path(package_sources(), "..", "man", "velmora.Rd")), collapse = " ")
  section <- sub(".*\\\\section\\{Conditions\\}(.*?)\\\\section\\{Threads.*", "\\1", help)
  for (class in names(fields)) {
    listed <- sprintf("\\item{\\code{%s}}{%s:", class,
                      paste(sprintf("\\code{%s}", fields[[class]]), collapse = ", "))
    expect_true(grepl(listed, gsub("\\s+", " ", section), fixed = TRUE), label = class)
  }
  # A raise with other fields is stopped.
  expect_error(velmora:::velmora_warn("x", "velmora_backend_warning", NULL, argument = "BPPARAM"),
               "internal: velmora_backend_warning raised with fields (argument), not (argument, directory)",
               fixed = TRUE)
  # A class raised on different occasions carries the same fields.
  caught <- function(expr) tryCatch(expr, condition = identity)
  unused <- caught(velmora:::warn_backend_unused(quote(velmora(x))))
  expect_identical(list(unused$argument, unused$directory), list("BPPARAM", NULL))
  capped <- caught(velmora:::warn_solve_capped(5L, 0L, 0.1, quote(velmora(x))))
  expect_identical(capped$reports, conditionMessage(capped))
  submitted <- caught(velmora:::inform_jobs_submitted(2L, 5L, "velmora-1", "/tmp/r"))
  expect_identical(list(submitted$name, submitted$directory, submitted$done, submitted$tasks),
                   list("velmora-1", "/tmp/r", 0L, 5L))
  registry <- caught(velmora:::warn_registry_left("/tmp/registry", "reason"))
  expect_identical(c(registry$argument, registry$directory), c("BPPARAM", "/tmp/registry"))
  progress <- caught(velmora:::inform_jobs_progress(c(1L, 1L, 3L), 5L, "velmora-1", "/tmp/r"))
  expect_identical(list(progress$name, progress$done, progress$tasks), list("velmora-1", 3L, 5L))
})
