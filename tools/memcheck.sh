#!/usr/bin/env bash
# Memory checks of the package's compiled code, run by hand (too slow for CI):
#
#   bash tools/memcheck.sh valgrind     # tools/memcheck.R and the estimator, density,
#                                       # pairwise, graph and normalisation tests under valgrind
#   bash tools/memcheck.sh sanitizers   # an ASan + UBSan build: tools/memcheck.R
#                                       # and the whole test suite
#   bash tools/memcheck.sh              # both
#
# Each installs the package from this checkout into a private library under
# $MEMCHECK_DIR (default /tmp/velmora-memcheck), keeps its logs there and
# exits non-zero when a check reports a finding. valgrind computes long
# double at double precision, so results that rely on extended precision may
# differ under it: test failures there are listed, and only valgrind's own
# findings fail the check.
set -euo pipefail
cd "$(dirname "$0")/.."
work="${MEMCHECK_DIR:-/tmp/velmora-memcheck}"
mkdir -p "$work"
what="${1:-all}"
status=0

install_into() {  # library, extra environment for R CMD INSTALL
  local lib="$1"; shift
  mkdir -p "$lib"
  env "$@" R CMD INSTALL --preclean --no-test-load -l "$lib" . >"$lib.install.log" 2>&1 ||
    { cat "$lib.install.log"; exit 1; }
}

run_valgrind() {
  command -v valgrind >/dev/null || apt-get install -y valgrind >/dev/null
  install_into "$work/lib"
  local log="$work/valgrind.log"
  echo "valgrind memcheck: tools/memcheck.R and eight test files (log: $log)"
  # Uninitialised values and invalid accesses only: R keeps memory for its
  # lifetime on purpose, so leaks are not looked at.
  R_LIBS="$work/lib" OMP_NUM_THREADS=2 R --vanilla -d \
    "valgrind --tool=memcheck --leak-check=no --track-origins=yes --log-file=$log" \
    -f tools/memcheck.R --args values estimators-trimmedmean estimators-madmean density estimators-mode pairwise \
    laplacian normalisation \
    >"$work/valgrind.out" 2>&1
  grep "^test-\|^  failed" "$work/valgrind.out" || true
  grep "ERROR SUMMARY" "$log"
  if ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then status=1; fi
}

run_sanitizers() {
  local flags="-g -O1 -fsanitize=address,undefined,float-cast-overflow"
  flags="$flags -fno-sanitize=float-divide-by-zero -fno-omit-frame-pointer"
  local makevars="$work/Makevars.sanitizers"
  {
    for v in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS CXX20FLAGS; do echo "$v = $flags"; done
    echo "LDFLAGS = -fsanitize=address,undefined"
  } >"$makevars"
  install_into "$work/lib-sanitizers" R_MAKEVARS_USER="$makevars"
  local logs="$work/sanitizer-logs"
  rm -rf "$logs"; mkdir -p "$logs"
  # R is not built with the sanitizers, so their runtimes are preloaded; the
  # test-only modules that the tests compile get the same flags. R
  # leaks by design, hence no leak detection. Every finding ends its process,
  # so one in a test's subprocess fails that test; AddressSanitizer writes
  # its reports to a file per process, UBSan to the process's error stream.
  local preload
  preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
  local -a sanitized=(
    env LD_PRELOAD="$preload" R_LIBS="$work/lib-sanitizers" R_MAKEVARS_USER="$makevars"
    ASAN_OPTIONS="detect_leaks=0:log_path=$logs/asan"
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  )
  local out="$work/sanitizers.out"
  echo "AddressSanitizer + UndefinedBehaviourSanitizer: tools/memcheck.R and the test suite (output: $out)"
  "${sanitized[@]}" Rscript tools/memcheck.R >"$out" 2>&1 || status=1
  "${sanitized[@]}" Rscript tools/run-tests.R >>"$out" 2>&1 || status=1
  tail -n 1 "$out"
  if compgen -G "$logs/*" >/dev/null || grep -q "runtime error\|AddressSanitizer" "$out"; then
    echo "sanitizer findings:"
    cat "$logs"/* 2>/dev/null | head -n 100
    grep -A 12 "runtime error\|AddressSanitizer" "$out" | head -n 100
    status=1
  else
    echo "sanitizers: no findings"
  fi
}

case "$what" in
  valgrind) run_valgrind ;;
  sanitizers) run_sanitizers ;;
  all) run_valgrind; run_sanitizers ;;
  *) echo "usage: $0 [valgrind|sanitizers|all]" >&2; exit 2 ;;
esac
exit "$status"
