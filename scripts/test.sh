#!/usr/bin/env bash
# Sets up a fresh machine, builds the project and runs the whole test suite.
#   scripts/test.sh [build-dir] [extra cmake args...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${1:-$top/build}
shift || true
cmake -S "$top" -B "$build" -G Ninja "$@"
ninja -C "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
