# The kernels that no registered routine reaches are tested through a
# test-only module compiled from the package's own sources, once per run.

# The package's src/ directory: beside tests/ in a source tree, or in the
# unpacked sources that R CMD check keeps in 00_pkg_src/ beside its
# tests/ directory. Tests that need it skip when neither is there (a check of
# a source directory rather than a tarball, or tests run from an installed
# package).
package_sources <- function() {
  candidates <- c(test_path("..", "..", "src"),
                  test_path("..", "..", "00_pkg_src", "velmora", "src"))
  found <- Filter(function(dir) file.exists(file.path(dir, "estimators.cpp")), candidates)
  if (length(found) == 0L) skip("the package sources are not at hand")
  normalizePath(found[[1L]])
}

kernel_module <- local({
  module <- NULL
  function() {
    src <- package_sources()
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
