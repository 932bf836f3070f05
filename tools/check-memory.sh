#!/usr/bin/env bash
# The whole test suite under valgrind's memcheck, against a build with debug
# information (-g -O1, so that stacks name the package's sources).  R keeps
# much of what it allocates until exit and has a few known reports of its own,
# so only what is attributable to the package counts: an error or a
# definitely lost block with a frame in the package's library or its sources
# (cpp11's headers included, since they are compiled into it).  Fails on any
# such report.
#
# The tests' own verdicts are shown but do not decide: valgrind runs x87
# arithmetic in double precision, so the tests that pin extended-precision
# results (a sum through 1e308 + 1e308 - 1e308, say) fail under it by design;
# `make test` is where the tests decide.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
check_flags="-g -O1 -fno-omit-frame-pointer"
. tools/checked-build.sh
install_checked_build

# testthat's progress reporter gives up after 10 failures, which the
# extended-precision tests reach under valgrind: the rest of the suite must
# still run.
echo "options(testthat.progress.max_fails = 1e6)" >"$work/Rprofile"
R_PROFILE_USER="$work/Rprofile" R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
--num-callers=30 --fullpath-after= --log-file=$work/valgrind.%p.log" \
  --no-save --no-restore --slave -f tools/test.R >"$work/tests.log" 2>&1 || true
grep -a -E "^(Failure|Error) \(" "$work/tests.log" || true
echo "under valgrind: $(tail -n 1 "$work/tests.log")"
Rscript tools/valgrind-report.R "$work/pkg" "$work"/valgrind.*.log
