# Runs BiocCheck on a built tarball without the network and exits non-zero
# when it reports an ERROR or a WARNING (NOTEs are shown and pass).
#
# Usage: Rscript tools/bioccheck.R velmora_<version>.tar.gz
#
# Only the checks that ask a server are switched off:
#   no-check-deprecated  the list of deprecated Bioconductor packages
#   no-check-CRAN        whether the name is taken on CRAN
#   no-check-bioc-help   the mailing-list subscription and the support site
# BiocManager must know the Bioconductor version even offline (BiocCheck
# reports it, and the check of `pkg:` sequences asks which packages exist):
# a local configuration in place of the one it would download says which
# version this BiocCheck belongs to. Bioconductor releases raise the middle
# number of every package's version by 2, from BiocCheck 1.2 for 3.0, so
# BiocCheck 1.y belongs to 3.((y - 2) / 2).
tarball <- commandArgs(trailingOnly = TRUE)[1L]
if (is.na(tarball) || !file.exists(tarball)) stop("usage: Rscript tools/bioccheck.R <tarball>")

bioccheck <- utils::packageVersion("BiocCheck")
bioc <- package_version(sprintf("3.%d", (bioccheck$minor - bioccheck$minor %% 2L - 2L) %/% 2L))
r <- sprintf("%s.%s", R.version$major, strsplit(R.version$minor, ".", fixed = TRUE)[[1L]][1L])
r_next <- sprintf("%s.%d", R.version$major, as.integer(strsplit(R.version$minor, ".", fixed = TRUE)[[1L]][1L]) + 1L)
previous <- sprintf("3.%d", bioc$minor - 1L)
following <- sprintf("3.%d", bioc$minor + 1L)
config <- tempfile("bioconductor-config", fileext = ".yaml")
writeLines(c(
  sprintf('release_version: "%s"', bioc),
  sprintf('devel_version: "%s"', following),
  "r_ver_for_bioc_ver:",
  sprintf('  "%s": "%s"', c(previous, as.character(bioc), following), c(r, r, r_next))
), config)
Sys.setenv(BIOCONDUCTOR_CONFIG_FILE = config)

result <- BiocCheck::BiocCheck(tarball, `no-check-deprecated` = TRUE, `no-check-CRAN` = TRUE,
                               `no-check-bioc-help` = TRUE)
problems <- result$getNum("error") + result$getNum("warning")
quit(status = as.integer(problems > 0L))
