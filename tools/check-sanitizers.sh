#!/usr/bin/env bash
# The whole test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (plus float-cast-overflow, which GCC leaves out
# of "undefined": an out-of-range double-to-int conversion is undefined
# behaviour too).  R itself is not built with them, so their runtimes are
# preloaded into the R process.  Leak detection is off: R keeps allocations
# until exit by design, and memory leaks are tools/check-memory.sh's business.
#
# The runtimes are preloaded into every process of the run (R's start-up
# script's shell tools too, which run fine with them).
#
# UBSan prints "runtime error:" and carries on, so such reports would not
# fail the run by themselves: every one is counted, and so is every ASan
# report; the script fails on any, or on a failing test.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
check_flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined,float-cast-overflow"
check_ldflags="-fsanitize=address,undefined,float-cast-overflow"
. tools/checked-build.sh
install_checked_build

cxx=$(R CMD config CXX | awk '{print $1}')
preload="$($cxx -print-file-name=libasan.so) $($cxx -print-file-name=libubsan.so)"
log="$work/tests.log"
status=0
ASAN_OPTIONS="detect_leaks=0:print_stacktrace=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
LD_PRELOAD="$preload" \
  R --no-save --no-restore --slave -f tools/test.R \
  >"$log" 2>&1 || status=$?

ubsan=$(grep -c "runtime error:" "$log" || true)
asan=$(grep -c "ERROR: AddressSanitizer" "$log" || true)
grep -A12 -E "runtime error:|ERROR: AddressSanitizer" "$log" | head -200 || true
tail -n 1 "$log"
echo "sanitizers: $ubsan undefined-behaviour reports, $asan address reports (test run status $status)"
[ "$ubsan" = 0 ] && [ "$asan" = 0 ] && [ "$status" = 0 ]
