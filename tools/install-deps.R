# Installs what velmora needs and is missing, what its optional
# integrations and their tests need, so that those tests run instead of
# skipping, and what builds the vignette and runs the checks (pandoc, the
# vignette's packages, BiocCheck, and ccache to compile once). Run from the
# repository root.
#
# What to install is read from DESCRIPTION: Imports, LinkingTo and testthat
# are required (the set-up fails without them); every other suggested
# package, and the vignette builder, is optional (a missing one never fails
# the set-up: the tests that need it skip). To add a dependency, add it to
# DESCRIPTION; if it comes from Bioconductor, also name its Debian package in
# `from_debian` below.
#
# RcppArmadillo comes from CRAN rather than Debian: the package relies on the
# wording of Armadillo's own messages (solve() warnings, bounds errors), and
# only recent releases print them as velmora documents them.
#
# Usage: Rscript tools/install-deps.R [extra CRAN packages...]

# Packages taken from Debian's archive with apt-get (when this runs as root
# on a system that has it): Bioconductor's own repository is not reachable
# everywhere, and Debian builds these together with their system libraries.
# They are set up even before DESCRIPTION suggests them, for the integration
# tests. Those marked TRUE in `on_cran` can come from CRAN where apt-get
# cannot be used.
from_debian <- c(
  BiocParallel = "r-bioc-biocparallel",
  batchtools = "r-cran-batchtools",
  SummarizedExperiment = "r-bioc-summarizedexperiment",
  Biobase = "r-bioc-biobase",
  limma = "r-bioc-limma",
  DelayedArray = "r-bioc-delayedarray",
  HDF5Array = "r-bioc-hdf5array",
  knitr = "r-cran-knitr",
  rmarkdown = "r-cran-rmarkdown",
  BiocStyle = "r-bioc-biocstyle",
  BiocCheck = "r-bioc-bioccheck"
)
on_cran <- c("batchtools", "knitr", "rmarkdown")

# Programs rather than R packages, from Debian: pandoc renders the vignette
# (and lets R CMD check read README.md and NEWS.md); qpdf is what
# R CMD check --as-cran needs once a package has built documents in inst/doc;
# ccache lets the test command's several installs of velmora share one
# compilation.
programs <- c(pandoc = "pandoc", qpdf = "qpdf", ccache = "ccache")

# "name (>= version)" entries of a DESCRIPTION field, as a named vector of
# minimum versions (NA where none is given).
dependencies <- function(description, fields) {
  entries <- unlist(strsplit(description[1L, intersect(fields, colnames(description))], ","))
  entries <- trimws(gsub("\\s+", " ", entries))
  entries <- entries[nzchar(entries)]
  names <- sub("^([A-Za-z0-9.]+).*$", "\\1", entries)
  versions <- ifelse(grepl(">=", entries), sub("^.*>=\\s*([^) ]+).*$", "\\1", entries),
                     NA_character_)
  setNames(versions, names)
}

installed <- function(pkg, min_version = NA) {
  path <- find.package(pkg, quiet = TRUE)
  length(path) > 0L &&
    (is.na(min_version) || utils::packageVersion(pkg, dirname(path)) >= min_version)
}

missing_from <- function(versions) {
  names(versions)[!mapply(installed, names(versions), versions)]
}

# R's configured repositories; when CRAN has none, R's first listed mirror,
# from the list that ships with R.
cran_repositories <- function() {
  repos <- getOption("repos")
  if (is.na(repos["CRAN"]) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    utils::chooseCRANmirror(graphics = FALSE, ind = 1, local.only = TRUE)
    repos <- getOption("repos")
  }
  repos
}

# The first library on the path, or, when that is not writable (no root,
# no personal library yet), the personal library, created as R would offer
# to in an interactive session; R puts it on the path once it exists.
target_library <- function() {
  lib <- .libPaths()[1L]
  if (file.access(lib, 2L) == 0L) return(lib)
  lib <- path.expand(Sys.getenv("R_LIBS_USER"))
  if (!dir.exists(lib)) {
    message("Creating the personal library ", lib)
    dir.create(lib, recursive = TRUE)
  }
  .libPaths(c(lib, .libPaths()))
  lib
}

install_from_cran <- function(packages) {
  if (length(packages) == 0L) return(invisible())
  message("Installing from CRAN: ", paste(packages, collapse = ", "))
  utils::install.packages(packages, lib = target_library(), repos = cran_repositories(),
                          Ncpus = max(1L, parallel::detectCores()), quiet = TRUE)
}

apt_usable <- function() {
  identical(Sys.info()[["effective_user"]], "root") && nzchar(Sys.which("apt-get"))
}

# Quiet and non-interactive; waits for a dpkg lock held by another install
# rather than failing at once. When the packages cannot be installed
# together (one may be missing from this release's archive), each is tried
# alone.
install_from_debian <- function(packages) {
  apt <- function(...) {
    system2("apt-get", c("-y", "-qq", "-o", "DPkg::Lock::Timeout=600", ...),
            env = "DEBIAN_FRONTEND=noninteractive", stdout = FALSE, stderr = FALSE) == 0L
  }
  message("Installing from Debian: ", paste(packages, collapse = ", "))
  if (!apt("update")) message("apt-get update failed; trying the package lists at hand.")
  if (!apt("install", "--no-install-recommends", packages)) {
    for (p in packages) if (!apt("install", "--no-install-recommends", p)) {
      message("apt-get could not install ", p, ".")
    }
  }
}

description <- read.dcf("DESCRIPTION")
base_packages <- rownames(installed.packages(priority = "base"))
declared <- dependencies(description, c("Imports", "LinkingTo", "Suggests", "VignetteBuilder"))
declared <- declared[order(is.na(declared))]
declared <- declared[!names(declared) %in% base_packages & !duplicated(names(declared))]
is_required <- names(declared) %in%
  c(names(dependencies(description, c("Imports", "LinkingTo"))), "testthat")

extra <- commandArgs(trailingOnly = TRUE)
required <- c(declared[is_required], setNames(rep(NA_character_, length(extra)), extra))
optional <- c(declared[!is_required],
              setNames(rep(NA_character_, length(from_debian)), names(from_debian)))
optional <- optional[!duplicated(names(optional))]

install_from_cran(missing_from(required))
still <- missing_from(required)
if (length(still) > 0L && apt_usable()) {
  # A build from source can fail for want of system headers (testthat's
  # dependency fs needs libuv's); Debian's build brings its libraries along.
  install_from_debian(paste0("r-cran-", tolower(still)))
  still <- missing_from(required)
}
if (length(still) > 0L) stop("could not install: ", paste(still, collapse = ", "))

absent <- missing_from(optional)
debian <- intersect(absent, names(from_debian))
absent_programs <- names(programs)[!nzchar(Sys.which(names(programs)))]
if ((length(debian) > 0L || length(absent_programs) > 0L) && apt_usable()) {
  install_from_debian(unname(c(from_debian[debian], programs[absent_programs])))
  absent <- missing_from(optional)
  absent_programs <- names(programs)[!nzchar(Sys.which(names(programs)))]
}
if (length(absent_programs) > 0L) {
  message("Programs not installed: ", paste(absent_programs, collapse = ", "),
          " (without pandoc the vignette cannot be built, without qpdf R CMD check",
          " --as-cran warns, without ccache the test command compiles velmora once",
          " per install)")
}
install_from_cran(absent[!absent %in% names(from_debian) | absent %in% on_cran])
absent <- missing_from(optional)
if (length(absent) > 0L) {
  message("Optional packages not installed (the tests that need them skip): ",
          paste(absent, collapse = ", "))
}
