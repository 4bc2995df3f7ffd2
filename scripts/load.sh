#!/usr/bin/env bash
# Long load runs of HTTPSession against plx-mock-server, and the leak checks.
#
# Usage: scripts/load.sh [--sequential N] [--threads T] [--per-thread M] [--tls N]
#                        [--leaks] [--build DIR] [--asan-build DIR]
#   default run: 10,000 sequential requests through one session, 16 threads with a session
#   each doing 1,000 requests, 1,000 sequential requests over TLS; every request must
#   succeed, descriptors must not grow and the resident set must grow by less than 1 MB after
#   the warm-up. The figures are printed as "[load] ..." lines.
#   --leaks: instead, run the load (shorter counts) in the ASan build with LeakSanitizer
#   and under valgrind's memcheck on the normal build; any leak fails.
#   --build DIR: the normal build folder (default build/); --asan-build DIR: the ASan build
#   folder (default build-asan/, as scripts/test.sh --sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."

sequential=10000
threads=16
per_thread=1000
tls=1000
leaks=0
build=build
asan_build=build-asan
while [ $# -gt 0 ]; do
    case "$1" in
        --sequential) sequential="$2"; shift 2 ;;
        --threads) threads="$2"; shift 2 ;;
        --per-thread) per_thread="$2"; shift 2 ;;
        --tls) tls="$2"; shift 2 ;;
        --leaks) leaks=1; shift ;;
        --build) build="$2"; shift 2 ;;
        --asan-build) asan_build="$2"; shift 2 ;;
        *) echo "load.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

build_load() {  # build-dir [cmake args...]
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" --target HTTPSessionLoadTest plx-mock-server -j "$(nproc)"
}

run_load() {  # build-dir [VAR=value...] command...
    local dir=$1; shift
    env PLX_MOCK_SERVER="$dir/tools/plx-mock-server" "$@"
}

if [ "$leaks" -eq 0 ]; then
    scripts/install-deps.sh
    build_load "$build"
    run_load "$build" PLX_LOAD_SEQUENTIAL="$sequential" PLX_LOAD_THREADS="$threads" \
        PLX_LOAD_PER_THREAD="$per_thread" PLX_LOAD_TLS="$tls" \
        "$build/tests/load/HTTPSessionLoadTest"
    exit 0
fi

# Leak checks: every allocation of the library made during the load is released again.
scripts/install-deps.sh --valgrind
echo "== LeakSanitizer (ASan build in $asan_build/)"
build_load "$asan_build" -DPLX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_load "$asan_build" PLX_LOAD_SEQUENTIAL=2000 PLX_LOAD_THREADS=4 PLX_LOAD_PER_THREAD=250 \
    PLX_LOAD_TLS=200 "$asan_build/tests/load/HTTPSessionLoadTest"

echo "== valgrind memcheck (normal build in $build/)"
build_load "$build"
# The mock server runs outside valgrind (PLX_MOCK_SERVER is exec'd by the test, which
# valgrind does not follow without --trace-children).
run_load "$build" PLX_LOAD_SEQUENTIAL=300 PLX_LOAD_THREADS=2 \
    PLX_LOAD_PER_THREAD=50 PLX_LOAD_TLS=50 PLX_LOAD_NO_RSS_CHECK=1 \
    valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \
    "$build/tests/load/HTTPSessionLoadTest"
