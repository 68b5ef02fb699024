# The result of velmora(), assembled the same way for both designs, and the
# view of it that the methods read.

# The "velmora" object of `data`: the design's `outcome` (`offsets`, NA for
# the unlinked samples, `normalised`, and with `partners` the `edges`
# compared, and against a reference what it was), the cluster labels and
# the settings.
new_fit <- function(data, outcome, clusters, settings, call) {
  offsets <- outcome$offsets
  names(offsets) <- colnames(data)
  unlinked <- which(is.na(offsets))
  structure(
    c(list(normalised = outcome$normalised, offsets = offsets, method = settings$method,
           clusters = clusters$factor, unlinked = sample_labels(data, unlinked),
           call = call, settings = settings[names(settings) != "design"],
           version = utils::packageVersion("velmora")),
      if (length(unlinked) > 0L) list(unlinked_values = given_values(data, unlinked)),
      if (!is.null(outcome$edges)) list(partners = settings$partners, edges = outcome$edges),
      if (!is.null(outcome$reference)) list(reference = outcome$reference)),
    class = "velmora"
  )
}

# The values the unlinked samples were given, which their normalised
# column (all NA) no longer shows: plot() draws them before normalisation.
# Named as names_of_samples() names the samples.
given_values <- function(data, unlinked) {
  values <- column_block(data, unlinked)
  colnames(values) <- if (is.null(colnames(data))) as.character(unlinked) else colnames(data)[unlinked]
  values
}
