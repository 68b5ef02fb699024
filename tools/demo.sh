#!/usr/bin/env bash
# Sets up what is missing, installs velmora from this checkout into a private
# temporary library (never the user's) and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
Rscript tools/install-deps.R
mkdir "$work/lib"
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
R CMD INSTALL --preclean --clean --no-multiarch -l "$work/lib" . >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
Rscript tools/demo.R "$@"
