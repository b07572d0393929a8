#!/bin/sh
# Makes tests/data/g711/{alaw,ulaw}.s16le: ffmpeg's expansion of every G.711
# byte 0..255, in order, as 256 little-endian 16-bit samples (512 bytes).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out="$here/g711"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

i=0
while [ $i -lt 256 ]; do
  printf "\\$(printf '%03o' $i)"
  i=$((i + 1))
done > "$tmp/bytes.raw"

# ffmpeg's input format names: alaw and mulaw.
for pair in alaw:alaw ulaw:mulaw; do
  name=${pair%%:*} fmt=${pair#*:}
  ffmpeg -nostdin -hide_banner -loglevel error -y -f "$fmt" -ar 8000 -ac 1 \
    -i "$tmp/bytes.raw" -f s16le "$out/$name.s16le"
  echo "$name.s16le $(wc -c < "$out/$name.s16le") bytes"
done
