#!/usr/bin/env bash
# The main job: installs what is missing, builds plxclient, starts plx-mock-server on a free
# port and runs plx through a logon, a request that succeeds, one that fails with its error
# text, and the logoff, then shows the exchange log. Exits 0 when everything behaved as
# expected.
# Usage: scripts/demo.sh        (the build folder is build/, or $PLX_BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PLX_BUILD_DIR:-build}

if [ -t 1 ]; then
    step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
    step() { printf '\n== %s\n' "$*"; }
fi

step "Installing missing packages"
scripts/install-deps.sh

step "Building ($build/)"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target plxclient plx plx-mock-server

work=$(mktemp -d "${TMPDIR:-/tmp}/plx-demo.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A fresh password for this run only; it goes to both programs through the environment,
# never on a command line.
password=$(openssl rand -hex 12)

step "Starting plx-mock-server on a free port"
PLX_MOCK_PASSWORD="$password" "$build"/tools/plx-mock-server --port 0 --user demo \
    >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
    grep -q '^listening on ' "$work/server.out" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^listening on ' "$work/server.out"; then
    echo "demo: plx-mock-server did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
fi
cat "$work/server.out"
address=$(sed -n 's|^listening on http://\([^/]*\)/.*|\1|p' "$work/server.out" | head -n 1)

cat >"$work/read-customer.xml" <<'XML'
<Request Object="Customer" Action="Read" Id="17"/>
XML
cat >"$work/save-order.xml" <<'XML'
<Request Object="FAIL" Action="Save" ErrorCode="29004" Message="Order 4711 is locked by another user"/>
XML

step "plx --logon --user demo --log exchange.log $address read-customer.xml save-order.xml"
echo "(logon, a request that succeeds, one that fails, logoff)"
set +e
PLX_PASSWORD="$password" "$build"/tools/plx --verbose --logon --user demo \
    --log "$work/exchange.log" "$address" "$work/read-customer.xml" "$work/save-order.xml" \
    >"$work/replies.txt" 2>"$work/errors.txt"
status=$?
set -e
echo "-- replies (standard output):"
cat "$work/replies.txt"
echo "-- messages (standard error):"
sed "s|$work/||g" "$work/errors.txt"
echo "-- exit status: $status (1: one request was not accepted)"

step "plx $address read-customer.xml   (no --logon: the server refuses it)"
set +e
"$build"/tools/plx "$address" "$work/read-customer.xml" >"$work/refused.txt" 2>"$work/refused-errors.txt"
refused_status=$?
set -e
sed "s|$work/||g" "$work/refused-errors.txt"
echo "-- exit status: $refused_status"

step "The exchange log (the password is masked)"
cat "$work/exchange.log"

step "What the server saw"
sed 's/^plx-mock-server: //' "$work/server.log"

failures=0
expect() {
    if ! grep -q -- "$2" "$1"; then
        echo "demo: expected '$2' in $(basename "$1")" >&2
        failures=$((failures + 1))
    fi
}
[ "$status" -eq 1 ] || { echo "demo: plx exited with $status, expected 1" >&2; failures=$((failures + 1)); }
expect "$work/errors.txt" "logged on to $address as demo"
expect "$work/replies.txt" 'Status="Success" Object="Customer" Action="Read"'
expect "$work/errors.txt" "save-order.xml: the server reported error 29004: Order 4711 is locked"
expect "$work/errors.txt" "logged off"
[ "$refused_status" -eq 1 ] || { echo "demo: the refused request gave $refused_status" >&2; failures=$((failures + 1)); }
expect "$work/refused-errors.txt" "the server refused the request"
expect "$work/exchange.log" 'Password="\*\*\*\*\*\*\*\*"'
expect "$work/exchange.log" "ACTION='LOGOFF'"
if grep -q -- "$password" "$work/exchange.log"; then
    echo "demo: the password reached the exchange log" >&2
    failures=$((failures + 1))
fi

step "Stopping plx-mock-server"
kill -TERM "$server_pid"
wait "$server_pid"
server_pid=""
echo "stopped"

if [ "$failures" -ne 0 ]; then
    echo "demo: $failures check(s) failed" >&2
    exit 1
fi
step "Done: the demo ran as expected"
