# The result of velmora(), assembled the same way for both designs, and the
# view of it that the methods read.

# The "velmora" object of `data`: the design's `outcome` (`offsets`, NA for
# the unlinked samples, `normalised`, and with `partners` the `edges`
# compared, and against a reference what it was), the cluster labels and
# the settings.
new_fit <- function(data, outcome, clusters, settings, call) {
  offsets <- outcome$offsets
  names(offsets) <- colnames(data)
  structure(
    c(list(normalised = outcome$normalised, offsets = offsets, method = settings$method,
           clusters = clusters$factor, unlinked = sample_labels(data, which(is.na(offsets))),
           call = call, settings = settings[names(settings) != "design"],
           version = utils::packageVersion("velmora")),
      if (!is.null(outcome$edges)) list(partners = settings$partners, edges = outcome$edges),
      if (!is.null(outcome$reference)) list(reference = outcome$reference)),
    class = "velmora"
  )
}

# The normalised values as an ordinary matrix: a container's fit may hold a
# DelayedMatrix, read into memory here.
normalised_values <- function(fit) as.matrix(fit$normalised)
