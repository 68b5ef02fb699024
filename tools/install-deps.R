# Installs what velmora needs and is missing, from CRAN.
#
# RcppArmadillo comes from CRAN rather than Debian: the package relies on the
# wording of Armadillo's own messages (solve() warnings, bounds errors), and
# only recent releases print them as velmora documents them.
#
# Usage: Rscript tools/install-deps.R [extra packages...]
repos <- getOption("repos")
if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
  repos <- c(CRAN = "https://cloud.r-project.org")
}

required <- c(Rcpp = "1.0.0", RcppArmadillo = "15.6.2", testthat = "3.1.5")
extra <- commandArgs(trailingOnly = TRUE)
required <- c(required, setNames(rep("0", length(extra)), extra))

outdated <- function(pkg, min_version) {
  !requireNamespace(pkg, quietly = TRUE) ||
    utils::packageVersion(pkg) < package_version(min_version)
}
missing <- names(required)[mapply(outdated, names(required), required)]

if (length(missing) > 0) {
  message("Installing from CRAN: ", paste(missing, collapse = ", "))
  utils::install.packages(missing, repos = repos, Ncpus = max(1L, parallel::detectCores()),
                          quiet = TRUE)
  still <- names(required)[mapply(outdated, names(required), required)]
  if (length(still) > 0) stop("could not install: ", paste(still, collapse = ", "))
}
