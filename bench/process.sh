#!/usr/bin/env bash
# Whole-process benchmarks of zrrecord beside ffmpeg, GStreamer, cat and cp
# (bench/process.py): record, play, info and seek of DAV, AVI and MP4, with
# peak memory. The long recording defaults to 50 minutes (about 1.5 GB).
#   bench/process.sh BUILD [--minutes M] [--short-seconds S] [--runs N]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: bench/process.sh BUILD [options]}
shift
exec python3 "$top/bench/process.py" --zrrecord "$build/bin/zrrecord" "$@"
