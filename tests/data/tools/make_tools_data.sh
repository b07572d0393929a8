#!/usr/bin/env bash
# Makes the inputs of the zrrecord tests: short clips in each kind of input
# that the host turns into packets.
#   clip.hevc  H.265 elementary stream, 12 frames 128x96, key frame every 6
#   ulaw.mov   H.264 in MOV (AVCC, parameter sets out of band) with G.711 mu-law
#   pcm.mkv    H.264 in Matroska with 16-bit PCM, 16 kHz stereo
#   mjpeg.avi  3 JPEG pictures 64x48
set -euo pipefail
cd "$(dirname "$0")"
ff() { ffmpeg -hide_banner -loglevel error -y -fflags +bitexact "$@"; }
src="testsrc2=size=128x96:rate=25"
ff -f lavfi -i "$src" -frames:v 12 -c:v libx265 -pix_fmt yuv420p \
  -x265-params "keyint=6:min-keyint=6:bframes=0:scenecut=0:log-level=error" -crf 35 \
  -f hevc clip.hevc
ff -f lavfi -i "$src" -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.4 -map 0:v -map 1:a \
  -c:v libx264 -bf 0 -g 5 -crf 35 -pix_fmt yuv420p -c:a pcm_mulaw -ac 1 -ar 8000 ulaw.mov
ff -f lavfi -i "$src" -f lavfi -i sine=frequency=440:sample_rate=16000 -t 0.4 -map 0:v -map 1:a \
  -c:v libx264 -bf 0 -g 5 -crf 35 -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -ar 16000 pcm.mkv
ff -f lavfi -i "testsrc=size=64x48:rate=1" -frames:v 3 -c:v mjpeg -q:v 10 mjpeg.avi
