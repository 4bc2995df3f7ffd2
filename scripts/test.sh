#!/usr/bin/env bash
# Builds plxclient and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize]   (--sanitize: ASan + UBSan build in build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
cmake_args=()
if [ "${1:-}" = "--sanitize" ]; then
    build=build-asan
    cmake_args+=(-DPLX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi

scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${cmake_args[@]}"
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Tests that wait for the 30-second time-out run in parallel with the rest, so use more
# slots than cores.
ctest --test-dir "$build" --output-on-failure -j $((jobs * 2 > 8 ? jobs * 2 : 8)) --timeout 180
