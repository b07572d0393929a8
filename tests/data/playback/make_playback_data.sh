#!/usr/bin/env bash
# Makes the H.264 stream that the playback round trips record and read back:
# 50 frames of a 320x240 test pattern at 25 fps, a key frame every 10 frames,
# one slice per frame, Annex-B byte stream.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 50 \
  -c:v libx264 -preset veryfast -profile:v baseline -pix_fmt yuv420p \
  -x264-params keyint=10:min-keyint=10:scenecut=0:slices=1:threads=1 \
  -bsf:v h264_mp4toannexb -f h264 "$here/stream.h264"
