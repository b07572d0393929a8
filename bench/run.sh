#!/usr/bin/env bash
# Runs the benchmarks on a Release build in build-bench/ (or $ZR_BENCH_BUILD),
# each beside its peer where it has one (a plain loop, ffmpeg, cat; the codec
# set measures the codec alone). On demand only. Inputs made once are kept in
# the cache folder ($ZR_BENCH_CACHE, else ~/.cache/zrrecord): record about
# 10 MB, tools about 300 MB, playback about 9.5 GB.
#   bench/run.sh [codec|record|playback|tools|serve|catalog|cameras|process ...]     (default: the first four)
# process: whole processes of zrrecord beside its peers; ZR_BENCH_MINUTES sets
# the recording's length (10 minutes, about 265 MB).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZR_BENCH_BUILD:-$top/build-bench}
"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZR_BUILD_TESTS=OFF > /dev/null
ninja -C "$build" zrrecord zrrecord_bench codec_bench dav_write_bench dav_replace_bench avi_write_bench mp4_write_bench playback_bench avi_playback_bench mp4_playback_bench catalog_bench

which=("$@")
[ ${#which[@]} -gt 0 ] || which=(codec record playback tools)
echo "build: $build; cache: ${ZR_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zrrecord}"
for w in "${which[@]}"; do
  case $w in
    codec)
      echo "== audio codec: seconds of audio per CPU second (no peer)"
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
      "$build/bench/playback/avi_playback_bench" --zrrecord "$build/bin/zrrecord"
      echo "== MP4 playback: delivery against a plain read and ffmpeg, fragmented files, file descriptions, whole processes"
      "$build/bench/playback/mp4_playback_bench" --set main --zrrecord "$build/bin/zrrecord" ;;
    tools)
      echo "== zrrecord record against ffmpeg -c copy into MKV; start-up and peak memory of play and info"
      "$build/bench/tools/zrrecord_bench" --zrrecord "$build/bin/zrrecord" ;;
    serve)
      echo "== zrrecord serve: first byte of fresh 60 s clips from DAV, 32 clients at once, the cache"
      "$top/bench/serve/serve_bench.sh" "$build" ;;
    catalog)
      echo "== zrrecord list of 10,000 catalogued segments (whole processes); rows added as recorders add them"
      # ZR_BENCH_PG: a libpq connection text to measure the PostgreSQL catalogue too.
      "$build/bench/catalog/catalog_bench" --zrrecord "$build/bin/zrrecord" ${ZR_BENCH_PG:+--postgres "$ZR_BENCH_PG"} ;;
    process)
      echo "== whole processes: record, play, info, convert and seek of DAV, AVI and MP4 beside ffmpeg, GStreamer, cat and cp"
      "$top/bench/process.sh" "$build" ${ZR_BENCH_MINUTES:+--minutes "$ZR_BENCH_MINUTES"} ;;
    cameras)
      echo "== 64 cameras of 1080p25 at 4 Mbit/s from local UDP: one zrrecord --config process, 64 zrrecord, 64 ffmpeg -c copy"
      "$top/bench/catalog/cameras_bench.sh" "$build" 64 20 ;;
    *) echo "unknown benchmark set: $w" >&2; exit 2 ;;
  esac
done
