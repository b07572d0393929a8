#!/usr/bin/env bash
# Seeds of the MP4 reader fuzz target: a few frames of the test pattern in
# each kind of file the reader plays (avc1 with B-frames and AAC, hev1, hvc1,
# A-law in MOV, audio only, moov in front), made with ffmpeg at 64x48, and one
# recording of our MP4 writer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/corpus/mp4_reader_fuzzer"
mkdir -p "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
v="-f lavfi -i testsrc=size=64x48:rate=10"
a="-f lavfi -i sine=sample_rate=8000"
ff $v $a -t 0.5 -c:v libx264 -pix_fmt yuv420p -g 3 -bf 1 -c:a aac -b:a 8k "$out/avc1_aac.mp4"
ff $v -t 0.4 -c:v libx265 -pix_fmt yuv420p -x265-params log-level=none:keyint=2 -tag:v hev1 "$out/hev1.mp4"
ff $v -t 0.4 -c:v libx265 -pix_fmt yuv420p -x265-params log-level=none:keyint=2 -tag:v hvc1 "$out/hvc1.mp4"
ff $v $a -t 0.3 -c:v libx264 -pix_fmt yuv420p -g 2 -c:a pcm_alaw -f mov "$out/alaw.mov"
ff $a -t 0.3 -c:a aac -b:a 8k "$out/audio_only.mp4"
ff $v -t 0.3 -c:v libx264 -pix_fmt yuv420p -g 2 -movflags +faststart "$out/faststart.mp4"
ff $v -t 0.3 -c:v mjpeg -q:v 31 "$out/mjpeg.mp4"
# Cut without re-encoding: an edit list that hides a pre-roll.
ff $v -t 1 -c:v libx264 -pix_fmt yuv420p -g 10 -bf 1 "$out/cut.src.tmp.mp4"
ff -ss 0.45 -i "$out/cut.src.tmp.mp4" -c copy "$out/cut_edit_list.mp4"
rm -f "$out/cut.src.tmp.mp4"
# And one recording of our MP4 writer, made by zrrecord of the build named
# by the first argument (default build/).
build=${1:-$here/../../build}
if [ -x "$build/bin/zrrecord" ]; then
  ff $v $a -t 0.5 -c:v libx264 -pix_fmt yuv420p -g 3 -c:a pcm_alaw -f mov "$out/src.mov.tmp"
  ZRRECORD_LIB="$build/lib/libZrRecord.so" "$build/bin/zrrecord" record "$out/src.mov.tmp" "$out/ours_avc1_alaw.mp4" --format mp4 >/dev/null
  rm -f "$out/src.mov.tmp"
fi
