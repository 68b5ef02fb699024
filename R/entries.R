# How R reaches the library: the registered routine of each family and
# measure, and the one way every routine is called.

# The routine of each family ("vector", "pairdiff", "velmora", "solve") and
# measure, written out so that a search for a routine finds its callers.
routines <- list(
  vector = list(
    mean = vector_mean, median = vector_median, trimmedmean = vector_trimmedmean,
    madmean = vector_madmean, mode = vector_mode
  ),
  pairdiff = list(
    mean = pairdiff_mean, median = pairdiff_median, trimmedmean = pairdiff_trimmedmean,
    madmean = pairdiff_madmean, mode = pairdiff_mode
  ),
  velmora = list(
    mean = velmora_mean, median = velmora_median, trimmedmean = velmora_trimmedmean,
    madmean = velmora_madmean, mode = velmora_mode
  ),
  solve = list(graph_laplacian = solve_graph_laplacian)
)

# Calls the routine of a family for a measure with its arguments in the
# routine's order. The library writes the warnings of its linear solves as
# lines on R's error console; they are
# collected here and raised as one R warning, so that suppressWarnings() and
# tryCatch() see them. Errors of the library keep their message and class
# and are reported against the user's call, not the internal one.
call_routine <- function(family, method, arguments, call) {
  routine <- routines[[family]][[method]]
  local_engine_threads()
  lines <- character()
  console <- textConnection("lines", "w", local = TRUE)
  # A message sink is not a stack: remember the one in force to restore it.
  # (withr's local_message_sink() refuses to divert a caller's own sink.)
  previous <- sink.number(type = "message")
  sink(console, type = "message")
  value <- tryCatch(
    do.call(routine, arguments),
    error = function(e) e,
    finally = {
      if (previous == 2L) {
        sink(type = "message")
      } else {
        sink(getConnection(previous), type = "message")
      }
      close(console)
    }
  )
  if (inherits(value, "error")) {
    if (inherits(value, "C++Error")) value$call <- call
    stop(value)
  }
  raise_console_warning(lines, call)
  value
}

# One R warning for the console lines of one call. Each line the library
# writes is "warning: <message>"; repeated messages are counted, not repeated.
raise_console_warning <- function(lines, call) {
  lines <- sub("^warning: ", "", lines[nzchar(lines)])
  if (length(lines) == 0L) return(invisible())
  counts <- table(factor(lines, levels = unique(lines)))
  warn_solve(ifelse(counts > 1L, sprintf("%s (%d times)", names(counts), counts), names(counts)),
             call)
}
