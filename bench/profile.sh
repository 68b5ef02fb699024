#!/bin/sh
# Where the pairwise median and mode engines spend their time, sampled by
# perf on one thread. Run from the repository root; needs perf (Debian's
# linux-perf) and velmora installed where R finds it.
set -e
export OMP_NUM_THREADS=1
Rscript bench/profile.R
for engine in median "mode nrd"; do
  data=$(mktemp)
  VELMORA_PROFILE_ENGINE="$engine" perf record -q -g -o "$data" Rscript bench/profile.R 2>/dev/null
  echo
  echo "== $engine: share of the samples inside velmora, by function"
  perf report -i "$data" --no-children --dsos velmora.so --percentage relative --stdio 2>/dev/null |
    grep -E "^ +[0-9.]+%" | cut -c1-150 | head -12
  rm -f "$data"
done
