#' Block size of velmora's reads and writes
#'
#' velmora reads and changes large data in blocks: the column blocks of a
#' DelayedMatrix or an HDF5-backed matrix, the tasks of the `partners`
#' design, the rows of a cluster representative, the search for samples
#' that cannot be linked, the value checks of a matrix holding Inf or -Inf,
#' the reads of print(), summary() and plot() of a fit, and the file of values a
#' batch run writes. Every one of these holds at most about
#' `velmora_block_size()` values of a block at a time (at least one column),
#' as DelayedArray's `getAutoBlockSize()` bounds its blocks. A smaller size
#' bounds the memory of a run more tightly, at the cost of more, smaller
#' steps; the results do not depend on it.
#'
#' The size is the option `velmora.block_size` (a number of values; 8 bytes
#' each), so it can be set in `.Rprofile`, or for one run with
#' `withr::with_options()`; without it, 2^22 values (32 MiB). A cluster's
#' workers are other R processes, which read their own option; the blocks
#' of a run are cut in the session that runs it.
#'
#' @param size The number of values of a block: a single whole number of at
#'   least 1024.
#' @return `velmora_block_size()`: the block size in values, a number.
#'   `velmora_block_size(size)`: the previous size, invisibly.
#' @seealso [velmora_threads()], the other setting of how velmora runs.
#' @examples
#' velmora_block_size()
#' old <- velmora_block_size(2^20)
#' velmora_block_size()
#' velmora_block_size(old)
#' @export
velmora_block_size <- function(size) {
  call <- sys.call()
  old <- check_block_size(getOption("velmora.block_size", default_block_size),
                          "options(velmora.block_size)", call)
  if (missing(size)) return(old)
  options(velmora.block_size = check_block_size(size, "size", call))
  invisible(old)
}

check_block_size <- function(size, arg, call) {
  if (!is_single_number(size) || is.na(size) || size < 1024 || size != trunc(size)) {
    abort_input(arg, "a single whole number of at least 1024", size, call)
  }
  size
}

# 32 MiB of doubles: small beside the memory of any machine that normalises
# omics data, large enough that a block of a few thousand rows takes
# hundreds of columns, so that R's steps per block stay few.
default_block_size <- 2^22

# How many columns of `across` rows (or rows of `across` columns) one block
# holds, at least one.
block_width <- function(across) max(1L, velmora_block_size() %/% max(1L, across))
