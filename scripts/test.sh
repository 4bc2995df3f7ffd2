#!/usr/bin/env bash
# Builds plxclient and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize | --release | --clang] [--werror]
#   (default)   GCC, the default build type, in build/
#   --sanitize  ASan + UBSan build (Debug) in build-asan/
#   --release   Release for the prefix /usr with the flags a Debian package build uses
#               (dpkg-buildflags: CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS) in build-release/
#   --clang     clang and clang++ in build-clang/
#   --werror    warnings are errors (PLX_WERROR=ON), as in CI
# PLX_TEST_JOBS sets the build and test parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
cmake_args=()
deps=()
werror=OFF
for arg in "$@"; do
    case "$arg" in
        --sanitize)
            build=build-asan
            cmake_args+=(-DPLX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
        --release)
            build=build-release
            cmake_args+=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr) ;;
        --clang)
            build=build-clang
            deps+=(--clang)
            cmake_args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
        --werror) werror=ON ;;
        *) echo "test.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done
cmake_args+=(-DPLX_WERROR=$werror)

scripts/install-deps.sh "${deps[@]}"
if [ "$build" = build-release ]; then
    # As debhelper passes them: the preprocessor flags go with the compiler flags.
    cppflags=$(dpkg-buildflags --get CPPFLAGS)
    export CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
    export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
    export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
fi
jobs=${PLX_TEST_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja "${cmake_args[@]}"
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Tests that wait for the 30-second time-out run in parallel with the rest, so use more
# slots than cores.
# The tests talk to servers on 127.0.0.1 and choose any proxy themselves: a proxy named in the
# caller's environment (for apt-get, say) must not carry their traffic.
env -u http_proxy -u https_proxy -u HTTPS_PROXY -u no_proxy -u NO_PROXY \
    ctest --test-dir "$build" --output-on-failure -j $((jobs * 2 > 8 ? jobs * 2 : 8)) --timeout 180
