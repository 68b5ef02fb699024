#!/usr/bin/env bash
# Sets up what is missing, builds the package tarball, installs it into a
# private temporary library (never the user's), runs every test against that
# installation, then runs R CMD check --as-cran --no-manual on the tarball.
# Exits non-zero when a test fails or the check reports an ERROR or a
# WARNING. Its last line reads "N passed, N failed, N skipped".
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-test.XXXXXX")
keep=0
trap '[ "$keep" = 1 ] || rm -rf "$work"' EXIT

Rscript tools/install-deps.R

lib="$work/lib"
mkdir "$lib"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

echo "* building the tarball"
(cd "$work" && R CMD build "$repo" >build.log 2>&1) || { cat "$work/build.log"; exit 1; }
tarball=$(ls "$work"/velmora_*.tar.gz)

# The check reuses this installation (as CRAN's own check farm does with
# --install=check:<log>): it scans the log for compiler warnings, and the
# object files' symbol tables kept with it for calls that packages must not
# make, instead of compiling the package a second time.
echo "* installing $(basename "$tarball") into a private library"
_R_SHLIB_BUILD_OBJECTS_SYMBOL_TABLES_=true \
  R CMD INSTALL --no-multiarch -l "$lib" "$tarball" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

tests_ok=1
Rscript tools/run-tests.R 2>&1 | tee "$work/tests.log" || tests_ok=0

# The check runs offline: the parts of CRAN's incoming check that ask CRAN's
# servers, and the clock check against an internet time server, are left
# out. Suggested packages that could not be installed make their tests skip
# rather than fail the check.
echo "* R CMD check --as-cran --no-manual"
check_ok=1
(cd "$work" &&
  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
  _R_CHECK_FORCE_SUGGESTS_=false \
  R CMD check --as-cran --no-manual --install="check:$work/install.log" --library="$lib" \
    "$tarball") || check_ok=0
log="$work/velmora.Rcheck/00check.log"
# How many tests ran, failed and skipped inside the check.
grep -h '^\[ FAIL' "$work"/velmora.Rcheck/tests/testthat.Rout* 2>/dev/null | tail -n 1 |
  sed 's/^/R CMD check'"'"'s test run: /' || true
if [ ! -f "$log" ] || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then check_ok=0; fi
if [ "$check_ok" = 0 ]; then
  keep=1
  echo
  echo "R CMD check failed; its problems:"
  [ -f "$log" ] && awk '/^\* / { show = / (WARNING|ERROR)$/ } show' "$log"
  for out in "$work"/velmora.Rcheck/tests/*.Rout.fail; do
    [ -f "$out" ] && { echo "--- the end of $out:"; tail -n 40 "$out"; }
  done
  echo "The check's output is kept in $work/velmora.Rcheck"
fi

count=$(grep -E '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$work/tests.log" | tail -n 1 || true)
if [ -z "$count" ]; then
  echo "the test suite stopped before its count"
  exit 1
fi
echo "$count"
[ "$tests_ok" = 1 ] && [ "$check_ok" = 1 ]
