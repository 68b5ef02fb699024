# The two-ended swap, step by step as documented, in R (1-based positions).
move_nonfinite_reference <- function(v) {
  finite <- function(a) !is.na(a) && abs(a) <= .Machine$double.xmax
  i <- 1
  j <- length(v) + 1
  repeat {
    while (i < j && finite(v[i])) i <- i + 1
    if (i == j) break
    j <- j - 1
    while (j > i && !finite(v[j])) j <- j - 1
    if (j == i) break
    v[c(i, j)] <- v[c(j, i)]
    i <- i + 1
  }
  list(values = v, count = i - 1)
}
