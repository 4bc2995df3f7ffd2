#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan into build-fuzz/, replays the seed
# corpora, then runs every fuzzer for the given time (all at once, one process each) and
# prints executions, time and findings per target. Exits non-zero when a fuzzer found a
# crash, a leak, a time-out or a failed check; the input is saved under
# build-fuzz/fuzz-artifacts/<target>/ and can be replayed with
#   build-fuzz/fuzz/<target>Replay <file>
#
# Usage: scripts/fuzz.sh [--seconds N] [--target NAME]... [--max-len BYTES] [--werror]
#   --seconds N    time per fuzzer (default 60)
#   --target NAME  run only this target (repeatable); default: every built target
#   --max-len N    largest input libFuzzer generates (default 4096)
#   --werror       warnings are errors (PLX_WERROR=ON), as in CI
# New inputs that add coverage collect in build-fuzz/fuzz-corpus/<target>/ and are reused by
# the next run; the committed seeds in fuzz/corpus/<target>/ are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
max_len=4096
targets=()
werror=OFF
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        --target) targets+=("$2"); shift 2 ;;
        --max-len) max_len="$2"; shift 2 ;;
        --werror) werror=ON; shift ;;
        *) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

scripts/install-deps.sh --fuzz
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLX_SANITIZE=ON -DPLX_BUILD_FUZZ=ON \
    -DPLX_BUILD_TESTS=OFF -DPLX_BUILD_TOOLS=OFF -DPLX_WERROR="$werror" >/dev/null
cmake --build "$build" --target plx_fuzz -j "$(nproc)"

if [ ${#targets[@]} -eq 0 ]; then
    for src in fuzz/*Fuzzer.cpp; do
        name=$(basename "$src" .cpp)
        [ -x "$build/fuzz/$name" ] && targets+=("$name")
    done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz target was built" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== replaying the seed corpora"
ctest --test-dir "$build/fuzz" --output-on-failure

echo "== fuzzing ${targets[*]} for ${seconds} s each"
logs="$build/fuzz-logs"
mkdir -p "$logs"
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$build/fuzz-corpus/$t" "$build/fuzz-artifacts/$t"
    "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t/" \
        "$build/fuzz-corpus/$t" "fuzz/corpus/$t" >"$logs/$t.log" 2>&1 &
    pids+=($!)
done

status=0
printf '%-30s %12s %8s %8s  %s\n' target executions seconds corpus result
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    rc=0
    wait "${pids[$i]}" || rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log" | tail -1)
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$logs/$t.log" | tail -1)
    units=$(find "$build/fuzz-corpus/$t" -type f | wc -l)
    if [ "$rc" -eq 0 ]; then
        result="no finding"
    else
        result="FINDING (exit $rc): $(ls "$build/fuzz-artifacts/$t" | head -3 | tr '\n' ' ')"
        status=1
    fi
    printf '%-30s %12s %8s %8s  %s\n' "$t" "${runs:-?}" "${secs:-?}" "$units" "$result"
done
if [ "$status" -ne 0 ]; then
    echo "fuzz.sh: findings above; logs in $logs/" >&2
    for t in "${targets[@]}"; do
        grep -h -m1 -A12 -E 'ERROR: |check failed|runtime error' "$logs/$t.log" || true
    done
fi
exit "$status"
