#!/usr/bin/env bash
# Builds and installs the package with compiler warnings on, and fails if the
# build prints any: a warning-free build is part of the package's contract.
# -Wcast-function-type is off because R's registration table casts every
# routine to DL_FUNC by design, in code that cpp11 generates.
set -euo pipefail
cd "$(dirname "$0")/.."

# The first writable library, else the user library (as tools/deps.sh does).
lib=$(Rscript -e '
  lib <- Filter(function(p) file.access(p, 2) == 0, .libPaths())[1]
  if (is.na(lib)) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  }
  cat(lib)')

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! PKG_CXXFLAGS="-Wall -Wextra -Wno-cast-function-type" R CMD INSTALL --preclean --no-multiarch -l "$lib" . >"$log" 2>&1; then
  cat "$log"
  echo "brisvane: build failed" >&2
  exit 1
fi
if grep -q "warning:" "$log"; then
  grep -B2 -A6 "warning:" "$log"
  echo "brisvane: the build printed compiler warnings" >&2
  exit 1
fi
echo "brisvane installed"
