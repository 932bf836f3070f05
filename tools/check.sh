#!/usr/bin/env bash
# R CMD build, then R CMD check --as-cran on the tarball, without the manual
# (no LaTeX needed) and without network access beyond what installing the
# dependencies took: the remote parts of the CRAN incoming checks and the
# time server behind the check for future file times are off (file times are
# still compared with the local clock).  Fails on any error or
# warning, and on any note except the ones that every new package gets from
# the incoming checks ("New submission", the maintainer line).
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
R CMD build --no-manual . >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
tarball=$(ls brisvane_*.tar.gz)
mv "$tarball" "$work/"
status=0
(
  cd "$work"
  # The check's installation strips the debugging symbols from the shared
  # library, as CRAN's own checks strip libraries: R's default -g makes it
  # ten times the size of the code (6.6 MB against 0.7 MB), which the size
  # check reports.  Only the debugging symbols go, so that the check of the
  # compiled code still finds the routine registration.
  _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" \
  _R_CHECK_CRAN_INCOMING_REMOTE_=false \
  _R_CHECK_SYSTEM_CLOCK_=false \
  _R_CHECK_CRAN_INCOMING_USE_ASPELL_=false \
    R CMD check --as-cran --no-manual "$tarball" >check.out 2>&1
) || status=$?
log="$work/brisvane.Rcheck/00check.log"
[ -f "$log" ] || { cat "$work/check.out"; exit 1; }
Rscript - "$log" "$status" <<'RSCRIPT'
args <- commandArgs(trailingOnly = TRUE)
lines <- readLines(args[1], warn = FALSE)
# A finding is a "* checking ... ERROR|WARNING|NOTE" line with the indented
# lines that follow it.
starts <- grep("^\\* ", lines)
ends <- c(starts[-1] - 1, length(lines))
bad <- character(0)
allowed_note <- c("^Maintainer: ", "^New submission$", "^$")
for (i in seq_along(starts)) {
  head <- lines[starts[i]]
  level <- regmatches(head, regexpr("(ERROR|WARNING|NOTE)$", head))
  if (!length(level)) next
  detail <- trimws(lines[seq.int(starts[i], ends[i])[-1]])
  unavoidable <- level == "NOTE" && grepl("CRAN incoming feasibility", head) &&
    all(vapply(detail, function(d) any(vapply(allowed_note, grepl, TRUE, x = d)), TRUE))
  if (!unavoidable) bad <- c(bad, lines[seq.int(starts[i], ends[i])])
}
status <- grep("^Status:", lines, value = TRUE)
# Some findings print their level on a line of its own, without the
# "* checking" head (the absence of qpdf, for one): the status line counts
# them, and the line after the level says what they are.
if (!length(bad) && length(status) && grepl("ERROR|WARNING", status)) {
  at <- grep("^ *(ERROR|WARNING)$", lines)
  bad <- c(lines[sort(unique(c(at, at + 1L)))], status)
}
if (length(bad)) {
  cat(bad, sep = "\n")
  cat("R CMD check: findings beyond the notes a new package cannot avoid\n")
  quit(status = 1)
}
if (args[2] != "0") {
  cat(tail(lines, 30), sep = "\n")
  quit(status = 1)
}
cat("R CMD check:", if (length(status)) status else "OK", "\n")
RSCRIPT
