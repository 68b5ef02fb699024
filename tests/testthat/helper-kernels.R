# The kernels that no registered routine reaches are tested through a
# test-only module compiled from the package's own sources, once per run.
# Where the sources are not at hand (as under R CMD check) those tests skip.
kernel_module <- local({
  module <- NULL
  function() {
    src <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
    if (!file.exists(file.path(src, "estimators.cpp"))) {
      skip("the package sources are not at hand")
    }
    if (is.null(module)) {
      old <- Sys.getenv("PKG_CPPFLAGS", unset = NA)
      Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src)))
      on.exit(if (is.na(old)) Sys.unsetenv("PKG_CPPFLAGS") else Sys.setenv(PKG_CPPFLAGS = old))
      env <- new.env()
      Rcpp::sourceCpp(test_path("kernels", "kernels.cpp"), env = env,
                      cacheDir = file.path(tempdir(), "velmora-kernels"))
      module <<- env
    }
    module
  }
})
