#!/usr/bin/env bash
# Sets up what is missing, builds the package tarball (with its vignette),
# runs R CMD check --as-cran on it, whose run of the test suite is the only
# one, then BiocCheck, then the one-node Slurm integration run when it can.
# Nothing is installed into the user's libraries: the check installs velmora
# into its own directory. Exits non-zero when a test fails or the check or
# BiocCheck reports an ERROR or a WARNING. Its last two lines read
# "N skipped" and "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-test.XXXXXX")
keep=0
trap '[ "$keep" = 1 ] || rm -rf "$work"' EXIT
count_line='^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$'
started=$SECONDS
took() { echo "$1: $((SECONDS - $2)) s"; }

phase=$SECONDS
Rscript tools/install-deps.R
took "set-up" "$phase"

export MAKEFLAGS="${MAKEFLAGS:--j2}"
# R CMD build (for the vignette), R CMD check and BiocCheck each install
# velmora from a copy of the sources of their own. With ccache the compiler
# runs once and the later installs reuse its objects; the cache ignores the
# copies' directories. A Makevars of the user's own is left to rule.
if command -v ccache >/dev/null && [ -z "${R_MAKEVARS_USER:-}" ] && [ ! -e "$HOME/.R/Makevars" ]; then
  for var in CC CXX CXX11 CXX14 CXX17; do
    echo "$var = ccache $(R CMD config "$var")"
  done >"$work/ccache.mk"
  export R_MAKEVARS_USER="$work/ccache.mk" CCACHE_NOHASHDIR=true
fi

phase=$SECONDS
echo "* building the tarball"
(cd "$work" && R CMD build "$repo" >build.log 2>&1) || { cat "$work/build.log"; exit 1; }
tarball=$(ls "$work"/velmora_*.tar.gz)
took "build" "$phase"

# The check runs offline: the parts of CRAN's incoming check that ask CRAN's
# servers, and the clock check against an internet time server, are left
# out. Suggested packages that could not be installed make their tests skip
# rather than fail the check. NOT_CRAN=true keeps the tests marked
# skip_on_cran() running. The vignette was built (and its code run) by
# R CMD build, which fails on an error in it; the check does not build it
# again.
phase=$SECONDS
echo "* R CMD check --as-cran --no-manual --no-build-vignettes"
check_ok=1
(cd "$work" &&
  NOT_CRAN=true _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
  _R_CHECK_FORCE_SUGGESTS_=false \
  R CMD check --as-cran --no-manual --no-build-vignettes "$tarball") || check_ok=0
took "R CMD check" "$phase"
log="$work/velmora.Rcheck/00check.log"
if [ ! -f "$log" ] || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then check_ok=0; fi
tests_out=$(ls "$work"/velmora.Rcheck/tests/testthat.Rout* 2>/dev/null | head -n 1 || true)
count=$( [ -n "$tests_out" ] && grep -E "$count_line" "$tests_out" | tail -n 1 || true)
if [ "$check_ok" = 0 ]; then
  keep=1
  echo
  echo "R CMD check failed; its problems:"
  [ -f "$log" ] && awk '/^\* / { show = / (WARNING|ERROR)$/ } show' "$log"
  for out in "$work"/velmora.Rcheck/tests/*.Rout.fail; do
    [ -f "$out" ] && { echo "--- the end of $out:"; tail -n 60 "$out"; }
  done
  echo "The check's output is kept in $work/velmora.Rcheck"
fi

phase=$SECONDS
echo "* BiocCheck"
bioccheck_ok=1
(cd "$work" && Rscript "$repo/tools/bioccheck.R" "$tarball") || bioccheck_ok=0
took "BiocCheck" "$phase"
took "total without Slurm" "$started"

# The one-node Slurm integration run sets up slurmctld and slurmd itself,
# which needs root and apt-get. It finds the check's installation of
# velmora first on R_LIBS and closes with a count line of its own.
slurm_ok=1
slurm_count=""
if [ -f tools/slurm-test.sh ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  phase=$SECONDS
  echo "* Slurm integration (tools/slurm-test.sh)"
  R_LIBS="$work/velmora.Rcheck${R_LIBS:+:$R_LIBS}" bash tools/slurm-test.sh 2>&1 |
    tee "$work/slurm.log" || slurm_ok=0
  took "Slurm integration" "$phase"
  slurm_count=$(grep -E "$count_line" "$work/slurm.log" | tail -n 1 || true)
  [ -n "$slurm_count" ] || { echo "the Slurm integration stopped before its count"; slurm_ok=0; }
elif [ -f tools/slurm-test.sh ]; then
  echo "Slurm integration: skipped (it needs root and apt-get)"
else
  echo "Slurm integration: skipped (no tools/slurm-test.sh)"
fi

if [ -z "$count" ]; then
  echo "the test suite stopped before its count"
  exit 1
fi
# The suite's and the Slurm run's counts, added up.
echo "$count" "$slurm_count" | awk '{ p += $1; f += $3; s += $5; if (NF > 6) { p += $7; f += $9; s += $11 } }
  END { printf "%d skipped\n%d passed, %d failed\n", s, p, f }'
[ "$check_ok" = 1 ] && [ "$bioccheck_ok" = 1 ] && [ "$slurm_ok" = 1 ]
