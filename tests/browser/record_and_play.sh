#!/bin/sh
# Records MP4 files with zrrecord from streams whose access units begin with
# a delimiter (x264 aud=1), one with G.711, one with PCM (our AAC in the
# file) and an MPEG-TS with 44.1 kHz stereo AAC, and plays them in headless
# Chromium: each must reach its end with
# every picture shown. Exit 77 (skipped) where Node.js, Chromium or the
# page driver is not installed.
#   record_and_play.sh ZRRECORD
set -eu
zrrecord=$1
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: Node.js is not installed"
  exit 77
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "skipped: tests/browser/node_modules is missing (npm ci --prefix tests/browser)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
src() {  # NAME EXTENSION AUDIO-OPTIONS
  ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 \
    -t 2 -pix_fmt yuv420p -c:v libx264 -g 25 -bf 2 -x264-params aud=1 $3 -y "$dir/$1.$2"
  "$zrrecord" record "$dir/$1.$2" "$dir/$1.mp4" --format mp4 >/dev/null
}
src alaw mkv "-c:a pcm_alaw -ar 8000 -ac 1"
src pcm mkv "-c:a pcm_s16le -ar 8000 -ac 1"
src aac ts "-c:a aac -ar 44100 -ac 2"
exec node "$here/play_check.js" "$dir/alaw.mp4=50" "$dir/pcm.mp4=50" "$dir/aac.mp4=50"
