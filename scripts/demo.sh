#!/usr/bin/env bash
# Sets up a fresh machine, builds the module and the zrrecord host program,
# and runs `zrrecord demo`: the bundled sample recorded into DAV segments,
# described and played back.
#   scripts/demo.sh [DIR]     (DIR: where the recordings go; a new temporary
#                              folder when omitted)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${ZR_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja > /dev/null
ninja -C "$build" zrrecord
exec "$build/bin/zrrecord" demo "$@"
