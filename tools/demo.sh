#!/usr/bin/env bash
# Sets up what is missing, installs velmora from this checkout and runs the
# demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R
log=$(mktemp)
R CMD INSTALL --preclean --no-multiarch . >"$log" 2>&1 || { cat "$log"; exit 1; }
rm -f "$log"
Rscript tools/demo.R
