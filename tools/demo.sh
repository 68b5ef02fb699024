#!/usr/bin/env bash
# Sets up what is missing, installs velmora from this checkout and runs the
# demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R
R CMD INSTALL --preclean --no-multiarch . >/tmp/velmora-install.log 2>&1 ||
  { cat /tmp/velmora-install.log; exit 1; }
Rscript tools/demo.R
