#!/usr/bin/env bash
# Makes the recordings of the playback benchmarks in the cache folder (first
# argument, else $ZR_BENCH_CACHE, else $XDG_CACHE_HOME/zrrecord, else
# ~/.cache/zrrecord). Two sets, a camera's main and sub stream:
#   main: 20 s of 1080p25 H.264 at 4 Mbit/s, a key frame every 50 frames
#   sub:  20 s of 704x576 at 25 fps, 512 kbit/s, a key frame every 50 frames
# Each stream is recorded over and over as DAV records into a 1.5 GB and a
# 15 MB file, and put, as often, into an MP4 file for ffmpeg.
#   bench/playback/make_recording.sh [cache-folder] [build-folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
default_cache=${ZR_BENCH_CACHE:-${XDG_CACHE_HOME:+$XDG_CACHE_HOME/zrrecord}}
default_cache=${default_cache:-$HOME/.cache/zrrecord}
cache=${1:-$default_cache}
build=${2:-$top/build}
bench="$build/bench/playback/playback_bench"
[ -x "$bench" ] || { echo "build playback_bench first (ninja -C $build playback_bench)"; exit 1; }
mkdir -p "$cache"

make_set() {  # name width height bitrate
  local name=$1 w=$2 h=$3 rate=$4
  local stream="$cache/playback_${name}.h264"
  if [ ! -s "$stream" ]; then
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=${w}x${h}:rate=25" -t 20 \
      -vf noise=alls=12:allf=t -pix_fmt yuv420p -c:v libx264 -preset veryfast \
      -b:v "$rate" -minrate "$rate" -maxrate "$rate" -bufsize "$rate" -g 50 -keyint_min 50 \
      -sc_threshold 0 -x264-params aud=1:nal-hrd=cbr -f h264 "$stream.part"
    mv "$stream.part" "$stream"
  fi
  [ -s "$cache/playback_${name}_1500M.dav" ] || "$bench" --make "$cache/playback_${name}_1500M.dav" "$stream" 1500 "$w" "$h"
  [ -s "$cache/playback_${name}_15M.dav" ] || "$bench" --make "$cache/playback_${name}_15M.dav" "$stream" 15 "$w" "$h"
  local mp4="$cache/playback_${name}_1500M.mp4"
  if [ ! -s "$mp4" ]; then
    # As many passes over the stream as the large recording holds; Annex-B
    # streams join by concatenation.
    local size passes long="$cache/playback_${name}_long.h264"
    size=$(stat -c %s "$stream")
    passes=$(( (1500 * 1048576 + size - 1) / size ))
    : > "$long"
    for _ in $(seq "$passes"); do cat "$stream" >> "$long"; done
    ffmpeg -nostdin -v error -y -r 25 -f h264 -i "$long" -c copy -f mp4 "$mp4.part"
    rm -f "$long"
    mv "$mp4.part" "$mp4"
  fi
}

make_set main 1920 1080 4M
make_set sub 704 576 512k
echo "recordings in $cache"
