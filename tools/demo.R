# A short demonstration of the estimators on one vector.
library(velmora)
set.seed(42)
x <- c(rnorm(1000, mean = 10), rep(NA, 50), rnorm(100, mean = 40))
cat("mean        ", .Call("_velmora_vector_mean", x, 1L, "check"), "\n")
cat("median      ", .Call("_velmora_vector_median", x, 1L, "check"), "\n")
