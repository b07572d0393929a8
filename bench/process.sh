#!/usr/bin/env bash
# Whole-process benchmarks of zrrecord beside ffmpeg, GStreamer, cat and cp
# (bench/process.py): record, play, info, convert and seek of DAV, AVI and
# MP4, with throughput and peak memory, outputs on a tmpfs. The recording
# defaults to 10 minutes (about 265 MB); --source FILE takes a given MKV.
#   bench/process.sh BUILD [--source FILE | --minutes M] [--short-seconds S] [--runs N]
#                          [--work DIR] [--sets record,play,info,convert,seek]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: bench/process.sh BUILD [options]}
shift
exec python3 "$top/bench/process.py" --zrrecord "$build/bin/zrrecord" "$@"
