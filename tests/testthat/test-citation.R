# citation("velmora") is built from the installed DESCRIPTION.

test_that("the citation names the authors, title, year and version without a warning", {
  expect_no_warning(cited <- utils::citation("velmora"))
  text <- gsub("\\s+", " ", paste(format(cited, style = "text"), collapse = " "))
  description <- utils::packageDescription("velmora")
  expect_match(text, "velmora developers (", fixed = TRUE)
  expect_match(text, "[(][0-9]{4}[)]")
  expect_match(text, description$Title, fixed = TRUE)
  expect_match(text, paste("R package version", description$Version), fixed = TRUE)
})
