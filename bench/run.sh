#!/usr/bin/env bash
# Runs every benchmark side by side with its peer (a plain loop, ffmpeg) in one
# run each, on a Release build. On demand only: the playback set needs about
# 6.3 GB in the cache folder and several minutes.
#   bench/run.sh [codec|record|playback ...]     (default: all three)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZR_BENCH_BUILD:-$top/build-bench}
"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZR_BUILD_TESTS=OFF > /dev/null
ninja -C "$build" codec_bench dav_write_bench dav_replace_bench avi_write_bench mp4_write_bench playback_bench avi_playback_bench

which=("$@")
[ ${#which[@]} -gt 0 ] || which=(codec record playback)
for w in "${which[@]}"; do
  case $w in
    codec)
      echo "== audio codec: seconds of audio per CPU second"
      "$build/bench/codec/codec_bench" ;;
    record)
      echo "== DAV writing against a plain write loop (1 and 64 writers)"
      "$build/bench/record/dav_write_bench"
      echo "== rewriting a segment name that exists (writer, truncating loop, cat)"
      "$build/bench/record/dav_replace_bench"
      echo "== AVI writing against a plain write loop, ffmpeg and GStreamer; memory of 64 writers"
      "$build/bench/record/avi_write_bench"
      echo "== MP4 writing against ffmpeg -c copy, GStreamer and a plain write loop; close cost"
      "$build/bench/record/mp4_write_bench" ;;
    playback)
      echo "== playback: index scan, delivery, file descriptions, open"
      "$top/bench/playback/make_recording.sh" "${ZR_BENCH_CACHE:-}" "$build"
      "$build/bench/playback/playback_bench"
      echo "== AVI playback: delivery against a plain read and ffmpeg, file descriptions"
      "$build/bench/playback/avi_playback_bench" ;;
    *) echo "unknown benchmark set: $w" >&2; exit 2 ;;
  esac
done
