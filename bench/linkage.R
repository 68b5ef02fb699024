# The cost of finding unlinked samples against the normalisation it
# guards: 20000 features x 400 samples with 10 % NA, in one process, rounds
# alternating between the two, best of each.
source(file.path("bench", "common.R"))

rows <- sized(20000, 2000)
cols <- sized(400, 100)
rounds <- sized(3, 2)
set.seed(1)
x <- data_matrix(rows, cols, missing = 0.1, mean = 20)
find_unlinked <- function() velmora:::unlinked_samples(x, NULL, 10L)
clusters <- rep(1:4, length.out = cols)
find_unlinked_clusters <- function() velmora:::unlinked_samples(x, clusters, 10L)
normalise <- function() routine("velmora_median", x + 0, NULL, 10L, 10L, "check")
copy <- function() x + 0

banner(sprintf("finding unlinked samples against the median normalisation, %d x %d, 10 %% NA",
               rows, cols))
best <- c(linkage = Inf, linkage_4_clusters = Inf, normalisation = Inf, copy_of_x = Inf)
for (round in seq_len(rounds)) {
  best[["linkage"]] <- min(best[["linkage"]], system.time(find_unlinked())[["elapsed"]])
  best[["linkage_4_clusters"]] <- min(best[["linkage_4_clusters"]],
                                      system.time(find_unlinked_clusters())[["elapsed"]])
  best[["normalisation"]] <- min(best[["normalisation"]], system.time(normalise())[["elapsed"]])
  best[["copy_of_x"]] <- min(best[["copy_of_x"]], system.time(copy())[["elapsed"]])
}
print(data.frame(step = names(best), seconds = best,
                 share_of_normalisation = sprintf("%.2f %%", 100 * best / best[["normalisation"]])),
      row.names = FALSE, right = FALSE)
cat(sprintf("velmora %s, R %s\n", packageVersion("velmora"), getRversion()))
