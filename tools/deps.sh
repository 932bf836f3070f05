#!/usr/bin/env bash
# Installs what building and testing brisvane needs and the machine lacks:
# cpp11 (build) and testthat (tests).  Debian's prebuilt r-cran-* packages are
# the quickest; without apt (or without root) the packages come from the
# repositories that R is configured with (getOption("repos"), see
# tools/repos.R), and the script stops with a message when none is set.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=$(Rscript -e 'p <- c("cpp11", "testthat"); cat(p[!vapply(p, requireNamespace, TRUE, quietly = TRUE)])')
[ -z "$missing" ] && exit 0

if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  debs=$(for p in $missing; do printf 'r-cran-%s ' "$(echo "$p" | tr 'A-Z' 'a-z')"; done)
  apt-get update -qq && apt-get install -y -qq $debs >/dev/null || true
fi

still=$(Rscript -e 'p <- strsplit("'"$missing"'", " ")[[1]]; cat(p[!vapply(p, requireNamespace, TRUE, quietly = TRUE)])')
if [ -n "$still" ]; then
  # Into the first writable library; without one, into the user library,
  # which R puts on its search path from then on.
  Rscript -e '
    lib <- Filter(function(p) file.access(p, 2) == 0, .libPaths())[1]
    if (is.na(lib)) {
      lib <- Sys.getenv("R_LIBS_USER")
      dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    }
    source("tools/repos.R")
    install_from_repos(strsplit("'"$still"'", " ")[[1]], lib = lib)'
fi
