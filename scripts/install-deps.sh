#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running plxclient need, when they
# are missing. Runs apt-get as root (directly, or through sudo when available).
# Usage: scripts/install-deps.sh [--bench] [--fuzz] [--clang] [--valgrind] [--format] [--package]
#   --package  what building the Debian packages and the Python wheel needs (scripts/package.sh)
set -euo pipefail

packages=(build-essential dpkg-dev cmake ninja-build pkg-config groff-base openssl ca-certificates
          libssl-dev libexpat1-dev libgtest-dev libgmock-dev libcpp-httplib-dev
          python3 python3-dev pybind11-dev python3-pytest libnss-wrapper tinyproxy nginx)
for arg in "$@"; do
    case "$arg" in
        --bench) packages+=(libbenchmark-dev libcurl4-openssl-dev) ;;
        --fuzz) packages+=(clang libclang-rt-dev) ;;
        --clang) packages+=(clang) ;;
        --valgrind) packages+=(valgrind) ;;
        --format) packages+=(clang-format-16) ;;
        --package) packages+=(debhelper dh-python lintian fakeroot python3-setuptools python3-build
                              python3-wheel python3-venv python3-pip) ;;
        *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then sudo=(sudo); else
        echo "install-deps.sh: need root to install ${missing[*]}" >&2; exit 1
    fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
