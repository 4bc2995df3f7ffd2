#!/usr/bin/env bash
# Builds the Debian packages (libplxclient0, libplxclient-dev, plxclient-tools,
# python3-plxclient) with dpkg-buildpackage from a copy of the checkout, into out/deb/, and runs
# lintian on them (an error fails the script).
# Usage: scripts/package.sh [--check]
#   --check  also installs the packages with dpkg -i and tries them as a user would: plx
#            --version, the exported symbols and RUNPATHs of what was installed, a C host
#            built against the installed headers (pkg-config, and CMake on the static target
#            in a C-only project), python3 -c 'import plxclient' and one request against
#            plx-mock-server; builds the Python wheel (python3 -m build --no-isolation) and runs
#            the Python tests on it, and pip install --no-build-isolation . in a virtual
#            environment. Then removes the packages again (dpkg --purge), also on failure.
#            Needs root; refuses to start when one of the packages is installed already.
# PLX_TEST_JOBS sets the build parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

check=no
for arg in "$@"; do
    case "$arg" in
        --check) check=yes ;;
        *) echo "package.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done

packages=(libplxclient0 libplxclient-dev plxclient-tools python3-plxclient)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
if [ "$check" = yes ]; then
    [ "$(id -u)" -eq 0 ] || { echo "package.sh: --check installs packages: run it as root" >&2; exit 1; }
    for p in "${packages[@]}"; do
        if installed "$p"; then
            echo "package.sh: $p is installed already; --check would replace and remove it" >&2
            exit 1
        fi
    done
fi

scripts/install-deps.sh --package
jobs=${PLX_TEST_JOBS:-$(nproc)}
version=$(sed -n '1s/^plxclient (\([^)]*\)).*/\1/p' debian/changelog)

# dpkg-buildpackage writes the packages beside the source folder: a copy of the checkout
# (without build folders) in out/deb/ keeps them out of the checkout's parent. The top-level
# entries are named one by one rather than archiving the folder itself: builds running beside
# this one create their build folders in it, and tar fails on a folder that changed under it.
out=$root/out/deb
rm -rf "$out"
mkdir -p "$out/plxclient-$version"
(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name .git ! -name 'build*' ! -name out \
    ! -name '*.egg-info' -printf '%P\0') |
    tar -C "$root" --exclude='*.egg-info' --null -T - -cf - | tar -C "$out/plxclient-$version" -xf -
(
    cd "$out/plxclient-$version"
    DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b
) >"$out/build.log" 2>&1 || { tail -n 60 "$out/build.log"; echo "package.sh: dpkg-buildpackage failed" >&2; exit 1; }
ls "$out"/*.deb

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$out"/plxclient_"${version}"_*.changes | tee "$out/lintian.log"
if grep -q '^E:' "$out/lintian.log"; then
    echo "package.sh: lintian reports errors" >&2
    exit 1
fi
[ "$check" = yes ] || exit 0

# --check: install, try, remove.
work=$(mktemp -d "${TMPDIR:-/tmp}/plx-package.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

debs=()
for p in "${packages[@]}"; do debs+=("$out/${p}_${version}_$(dpkg --print-architecture).deb"); done

# dpkg waits for no lock of its own: another apt-get or dpkg on the machine makes it fail, so
# such a failure is tried again for a while.
for attempt in $(seq 60); do
    if dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1; then break; fi
    if ! grep -q 'lock' "$work/dpkg.log" || [ "$attempt" -eq 60 ]; then
        cat "$work/dpkg.log" >&2
        exit 1
    fi
    sleep 2
done
echo "== installed: ${packages[*]}"

failures=0
fail() { echo "package.sh: $*" >&2; failures=$((failures + 1)); }

echo "== plx --version"
plx --version || fail "plx --version failed"

echo "== exported symbols and RUNPATHs"
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
cmake -DPLX_NM=nm -DPLX_SYMBOLS_FILE="$root/debian/libplxclient0.symbols" \
    "-DPLX_LIBRARIES=libplxclient.so.0=$libdir/libplxclient.so.0;libzebtext.so.0=$libdir/libzebtext.so.0" \
    -P tests/package/CheckExportedSymbols.cmake || fail "the exported symbols differ from debian/libplxclient0.symbols"
module=$(dpkg -L python3-plxclient | grep '/_plxclient.*\.so$')
for file in "$libdir/libplxclient.so.0" "$libdir/libzebtext.so.0" /usr/bin/plx /usr/bin/plx-mock-server "$module"; do
    if LC_ALL=C readelf -d "$file" | grep -Eq '\((RUNPATH|RPATH)\)'; then fail "$file has a RUNPATH"; fi
done

# plx-mock-server from the tools package, on a free port.
password=$(openssl rand -hex 12)
PLX_MOCK_PASSWORD="$password" plx-mock-server --port 0 --quiet >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
    grep -q '^listening on ' "$work/server.out" 2>/dev/null && break
    sleep 0.1
done
address=$(sed -n 's|^listening on http://\([^/]*\)/.*|\1|p' "$work/server.out" | head -n 1)
[ -n "$address" ] || { cat "$work/server.log" >&2; fail "plx-mock-server did not start"; exit 1; }
export PLX_PASSWORD="$password"

echo "== plx against plx-mock-server ($address)"
echo "<Request Object='Customer' Action='Read'/>" | plx --logon --user plx "$address" - >"$work/plx.out" ||
    fail "plx was refused"
grep -q 'Status="Success"' "$work/plx.out" || fail "plx printed no reply"

echo "== C host against the installed headers (pkg-config)"
cc -std=c99 -Wall -Wextra examples/host/main.c $(pkg-config --cflags --libs plxclient) -o "$work/host_c"
(cd "$work" && ./host_c "$address") | grep -q 'Status="Success"' || fail "the C host failed"

echo "== C-only CMake host on the static target"
cmake -S tests/capi/consumer_c -B "$work/consumer_c" >/dev/null &&
    cmake --build "$work/consumer_c" >/dev/null || fail "the C-only CMake host did not build"
"$work/consumer_c/consumer_c_static" "$address" plx "<Request Object='Customer' Action='Read'/>" \
    "$work/consumer.log" | grep -q 'Status="Success"' || fail "the C-only CMake host failed"

request="import plxclient, os, sys
with plxclient.Session(sys.argv[1], user='plx', password=os.environ['PLX_PASSWORD'], logon=True) as s:
    print(s.execute(\"<Request Object='Customer' Action='Read'/>\"))
print(plxclient.__file__)"

echo "== python3 -c 'import plxclient' (the Debian package)"
(cd "$work" && env -u PYTHONPATH /usr/bin/python3 -c 'import plxclient') || fail "import plxclient failed"
(cd "$work" && env -u PYTHONPATH /usr/bin/python3 -c "$request" "$address") >"$work/python.out" ||
    fail "the Python request failed"
grep -q 'Status="Success"' "$work/python.out" || fail "the Python request gave no reply"
grep -q '^/usr/lib/python3/dist-packages/plxclient/' "$work/python.out" ||
    fail "plxclient was not imported from /usr/lib/python3/dist-packages"

echo "== the wheel: python3 -m build --no-isolation --wheel, and the Python tests on it"
/usr/bin/python3 -m build --no-isolation --wheel --outdir "$root/out/wheel" >"$work/wheel.log" 2>&1 ||
    { tail -n 40 "$work/wheel.log"; fail "the wheel did not build"; }
/usr/bin/python3 -m venv --system-site-packages "$work/wheel-env"
"$work/wheel-env/bin/pip" install --no-index -q "$root"/out/wheel/plxclient-*.whl ||
    fail "the wheel did not install"
(cd "$work" && env -u PYTHONPATH PLX_MOCK_SERVER=/usr/bin/plx-mock-server PYTHONDONTWRITEBYTECODE=1 \
    "$work/wheel-env/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python") ||
    fail "the Python tests failed on the wheel"
(cd "$work" && "$work/wheel-env/bin/python" -c "$request" "$address") | grep -q "^$work/wheel-env/" ||
    fail "the wheel's plxclient was not the one imported"

echo "== pip install --no-build-isolation . in a virtual environment"
/usr/bin/python3 -m venv --system-site-packages "$work/pip-env"
"$work/pip-env/bin/pip" install --no-build-isolation --no-index -q . >"$work/pip.log" 2>&1 ||
    { tail -n 40 "$work/pip.log"; fail "pip install failed"; }
(cd "$work" && "$work/pip-env/bin/python" -c "$request" "$address") >"$work/pip.out" ||
    fail "the request from the pip-installed module failed"
grep -q 'Status="Success"' "$work/pip.out" && grep -q "^$work/pip-env/" "$work/pip.out" ||
    fail "the pip-installed module gave no reply, or was not the one imported"

kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""
echo "== removing the packages"
dpkg --purge "${packages[@]}"
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then fail "$p is still on the machine"; fi
done
if [ "$failures" -ne 0 ]; then
    echo "package.sh: $failures check(s) failed" >&2
    exit 1
fi
echo "== the packages built, installed, worked and were removed"
