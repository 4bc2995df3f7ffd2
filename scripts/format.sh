#!/usr/bin/env bash
# Formats every C and C++ source of the project with the project's .clang-format.
# Usage: scripts/format.sh [--check]   (--check: change nothing, fail when a file is off)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --format
mode=(-i)
[ "${1:-}" = "--check" ] && mode=(--dry-run --Werror)
git ls-files -z '*.cpp' '*.h' '*.c' '*.hpp' | xargs -0 -r -P "$(nproc)" -n 16 clang-format-16 "${mode[@]}"
