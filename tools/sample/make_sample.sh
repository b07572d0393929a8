#!/usr/bin/env bash
# Makes sample.mkv, the stream that `zrrecord demo` records: 6 seconds of
# 320x240 H.264 at 25 fps (a key frame every second, no B-frames) with 8 kHz
# mono G.711 A-law audio. Bit-exact flags keep the output reproducible.
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc2=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=8000 \
  -t 6 -map 0:v -map 1:a \
  -c:v libx264 -preset medium -profile:v main -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 \
  -crf 30 -pix_fmt yuv420p \
  -c:a pcm_alaw -ac 1 -ar 8000 \
  -fflags +bitexact -flags:v +bitexact -flags:a +bitexact \
  sample.mkv
