#!/usr/bin/env bash
# Builds the benchmark (Release, build-bench/) and runs it: plxclient against libcurl and the
# raw floors, every target with "met" or "not met" and a last line "targets met: X/Y". Extra
# arguments go to plx-bench (--quick for a short smoke run, --only 1,2,k,3,4,5,6,m for some
# parts). Exit status: 0 when every target is met, 1 when one is missed, 2 on a set-up failure.
#
# scripts/bench.sh --instructions instead counts the user-space instructions of one exchange
# under valgrind's callgrind (new and kept connections, ours beside the raw client); exit
# status 0 when every count was taken.
set -euo pipefail
cd "$(dirname "$0")/.."

deps=(--bench)
if [ "${1:-}" = --instructions ]; then
    deps+=(--valgrind)
fi
scripts/install-deps.sh "${deps[@]}"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLX_BUILD_BENCH=ON \
      -DPLX_BUILD_TESTS=OFF -DPLX_BUILD_TOOLS=OFF
cmake --build build-bench -j "$(nproc)" --target plx-bench
exec build-bench/bench/plx-bench "$@"
