# The pairwise engine compiled with a per-thread allocation that fails on
# demand (kernels/allocation-failure.cpp), for tests that must survive a
# failure inside the parallel region. `allocation_failure_module()` builds it
# once per run and returns what a fresh R process needs to load the same
# build: `load_module(module)` there returns the module's functions. Without
# the package sources (see package_sources()) those tests skip.
allocation_failure_module <- local({
  module <- NULL
  function() {
    src <- package_sources()
    if (is.null(module)) {
      built <- list(file = normalizePath(test_path("kernels", "allocation-failure.cpp")),
                    cache = file.path(tempdir(), "velmora-allocation-failure"),
                    flags = paste0("-I", shQuote(src)))
      load_module(built)
      module <<- built
    }
    module
  }
})

# Sources the module from its cache, so only the first call compiles it.
load_module <- function(module) {
  old <- Sys.getenv("PKG_CPPFLAGS", unset = NA)
  Sys.setenv(PKG_CPPFLAGS = module$flags)
  on.exit(if (is.na(old)) Sys.unsetenv("PKG_CPPFLAGS") else Sys.setenv(PKG_CPPFLAGS = old))
  functions <- new.env()
  Rcpp::sourceCpp(module$file, env = functions, cacheDir = module$cache)
  functions
}
environment(load_module) <- globalenv()
