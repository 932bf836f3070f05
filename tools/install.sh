#!/usr/bin/env bash
# Builds and installs the package with compiler warnings on, and fails if the
# build prints any: a warning-free build is part of the package's contract.
# -Wcast-function-type is off because R's registration table casts every
# routine to DL_FUNC by design, in code that cpp11 generates.
#
# The build is incremental, so that `make test` can install what was edited
# before every run: objects in src/ are reused when their source has not
# changed since this script last built them.  R's make rules know that an
# object depends on its own source file but not on the headers it includes,
# so every object is compiled again when a header is newer than the last
# build, or when objects come from another build (pkgload's, with other
# flags) than this script's; a build that fails or warns leaves no object
# behind, so that the next one compiles, and checks, every file again.
#
# --quiet: print nothing on success.
# BRISVANE_CXX=clang++ (say) builds with that C++ compiler in place of R's;
# the stamp records the compiler, so that a change of compiler rebuilds all.
set -euo pipefail
cd "$(dirname "$0")/.."

quiet=false
[ "${1:-}" = "--quiet" ] && quiet=true

# The first writable library, else the user library (as tools/deps.sh does).
lib=$(Rscript -e '
  lib <- Filter(function(p) file.access(p, 2) == 0, .libPaths())[1]
  if (is.na(lib)) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  }
  cat(lib)')

# The warnings are added to the package's own flags through a Makevars of
# this build's (the user's own is left alone).
makevars=$(mktemp)
echo 'PKG_CXXFLAGS += -Wall -Wextra -Wno-cast-function-type' >"$makevars"
compiler=${BRISVANE_CXX:-}
if [ -n "$compiler" ]; then
  printf 'CXX = %s\nCXX11 = %s\nCXX14 = %s\nCXX17 = %s\nCXX20 = %s\n' \
    "$compiler -std=gnu++14" "$compiler" "$compiler" "$compiler" "$compiler" >>"$makevars"
  # Such a build is one without OpenMP, as macOS's clang gives (Debian's
  # clang has no OpenMP runtime either), so that CI tests that build too.
  echo 'SHLIB_OPENMP_CXXFLAGS =' >>"$makevars"
fi
export R_MAKEVARS_USER="$makevars"

stamp=src/.install-stamp
remove_objects() { rm -f src/*.o src/*.so src/*.dll "$stamp"; }
stale=false
if [ ! -e "$stamp" ] || [ "$(cat "$stamp")" != "$compiler" ]; then
  stale=true
else
  for f in src/*.h src/*.o src/*.so; do
    if [ -e "$f" ] && [ "$f" -nt "$stamp" ]; then stale=true; fi
  done
fi
$stale && remove_objects

log=$(mktemp)
trap 'rm -f "$log" "$makevars"' EXIT
if ! R CMD INSTALL --no-multiarch -l "$lib" . >"$log" 2>&1; then
  remove_objects
  cat "$log"
  echo "brisvane: build failed" >&2
  exit 1
fi
if grep -q "warning:" "$log"; then
  remove_objects
  grep -B2 -A6 "warning:" "$log"
  echo "brisvane: the build printed compiler warnings" >&2
  exit 1
fi
echo "$compiler" >"$stamp"
$quiet || echo "brisvane installed"
