# velmora()'s front door: every argument is checked, the reference
# included, and the design decided once, before any value of `x` is read.
# Only then are the values read (converted, summarised, checked for their
# scale) and the engine run on the design the door decided.

# What the door hands on: `source` (the values as given, not yet read: a
# matrix, a data frame, a DelayedMatrix, a container's assay), `settings`
# (checked, with `design`), `in_place`, `BPPARAM`, `reference` (a fit or
# NULL) with `reference_rows` (its rows of the features of `x`, NULL when
# they are its rows as they stand) and `container` (what unwrap_container()
# found, or NULL).
front_door <- function(x, arguments, given, call) {
  reference <- NULL
  if (!is.null(arguments$reference)) {
    reference <- reference_fit(arguments$reference, arguments$name, call)
    arguments <- reference_arguments(arguments, reference, given)
  }
  in_place <- check_flag(arguments$in_place, "in_place", call)
  check_bpparam(arguments$BPPARAM, call)
  partners <- check_partners(arguments$partners, call)
  # The design: new samples placed against a reference, groups of partners,
  # or every pair of samples of a cluster in the registered routine.
  design <- if (!is.null(reference)) {
    "reference"
  } else if (is.null(partners)) {
    "all pairs"
  } else {
    "partners"
  }
  if (!is.null(arguments$BPPARAM) && design == "all pairs") warn_backend_unused(call)
  container <- NULL
  source <- x
  # Other than all pairs, a DelayedMatrix is read in column blocks as it is.
  if (isS4(x) && (design == "all pairs" || !methods::is(x, "DelayedMatrix"))) {
    if (in_place) abort_input("in_place", sprintf("FALSE when `x` is %s", describe(x)), TRUE, call)
    container <- unwrap_container(x, arguments, call)
    source <- container$source
    arguments <- container$arguments
  }
  unused <- setdiff(intersect(given, c("assay", "name")),
                    container_arguments(container$kind, arguments$reference))
  if (length(unused) > 0L) warn_unused_container_arguments(unused, describe(x), call)
  if (in_place) {
    if (design != "all pairs") {
      abort_input("in_place", sprintf("FALSE when `%s` is given", design), TRUE, call)
    }
    if (!is.null(arguments$features)) {
      abort_input("in_place", "FALSE when `features` is given", TRUE, call)
    }
    if (!is.matrix(x) || !is.double(x)) {
      abort_input("x", "a double matrix when `in_place` is TRUE", x, call)
    }
  }
  check_source(source, design, call)
  settings <- velmora_settings(arguments, source, design, call)
  if (ncol(source) >= 2L) {
    check_enough_rows(source, settings$min_value_count, call)
    if (!is.null(settings$features)) {
      check_enough_features(settings$features, settings$min_value_count, call)
    }
  }
  reference_rows <- if (design == "reference") {
    check_against_reference(source, settings, reference, call)
  }
  list(source = source, settings = settings, in_place = in_place, BPPARAM = arguments$BPPARAM,
       reference = reference, reference_rows = reference_rows, container = container)
}

# What can be told of `source` from its shape and type, without reading its
# values: a numeric matrix or data frame for all pairs (or a DelayedMatrix
# or a dense Matrix of a container, read whole later), any numeric source
# of column blocks otherwise.
check_source <- function(source, design, call) {
  if (design != "all pairs") return(check_column_source(source, call))
  if (isS4(source)) return(check_size(nrow(source), ncol(source), call))
  check_data_matrix(source, call)
}

# The values behind the door: `x`'s converted for the engine, their summary
# checked (scale, magnitude) and -Inf counted. The engine's input.
read_values <- function(door, call) {
  design <- door$settings$design
  source <- door$source
  if (!is.null(door$container)) source <- container_values(door$container, design, call)
  data <- if (design == "all pairs") as_data_matrix(source, call) else as_column_source(source, call)
  values <- value_summary(data)
  check_values(values, call)
  if (values$minus_inf > 0) inform_minus_inf(values$minus_inf, door$in_place)
  list(data = data, in_place = door$in_place,
       # A data frame or a logical matrix was converted into storage of this
       # call's own, which the routine may write into.
       owned = !is.matrix(source) || is.logical(source),
       all_finite = values$all_finite, BPPARAM = door$BPPARAM, reference = door$reference,
       reference_rows = door$reference_rows, minus_inf = values$minus_inf)
}

# The fit of the engine's input. A -Inf stays -Inf in a matrix normalised
# in place: setting it to NA from R would copy the matrix.
fit_input <- function(input, settings, call) {
  fit <- run_engine(input, settings, call)
  if (input$minus_inf > 0 && !input$in_place) fit$normalised <- minus_inf_as_na(fit$normalised)
  fit
}
