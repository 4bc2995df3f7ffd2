#!/usr/bin/env bash
# The allocation torture in full under ASan, UBSan and LeakSanitizer (build-asan/, as
# scripts/test.sh --sanitize): for each case (plain exchange with an accepted reply, a refused
# reply, a logon round, the TLS context set-up, a TLS exchange, the C API), every allocation
# of one whole exchange fails in turn; then the exchanges again with memory that stays short
# (every allocation from the k-th on fails). Prints one "[torture]" row per case (N, runs, outcomes)
# and exits non-zero on any fault, crash or leak. The suite runs the same cases, the TLS ones
# on a sample.
#
# Usage: scripts/torture.sh [--stride S] [--filter GTEST_FILTER] [--build DIR]
#   --stride S   fail only every S-th allocation (default 1: all of them)
#   --filter F   only these cases (for example '*Plain*:*CApi*')
#   --build DIR  the ASan build folder (default build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."

stride=1
filter='*'
build=build-asan
while [ $# -gt 0 ]; do
    case "$1" in
        --stride) stride="$2"; shift 2 ;;
        --filter) filter="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        *) echo "torture.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DPLX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" --target AllocationTortureTest -j "$(nproc)"
# Each case in a process of its own, so that a crash names its case and LeakSanitizer's check
# at exit covers it alone.
status=0
cases=$("$build/tests/torture/AllocationTortureTest" --gtest_list_tests --gtest_filter="$filter" |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
for name in $cases; do
    rc=0
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        PLX_TORTURE_STRIDE="$stride" \
        "$build/tests/torture/AllocationTortureTest" --gtest_filter="$name" --gtest_brief=1 || rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "torture.sh: $name failed (exit $rc)" >&2
        status=1
    fi
done
exit "$status"
