#!/bin/sh
# Rebuilds the G.726 fixtures of the codec tests with the ffmpeg program:
# a half-second 8 kHz mono signal (two tones, one of them swelling, so that
# the ADPCM step size has to adapt) coded at 32 and 16 kbit/s into raw
# big-endian G.726, and what ffmpeg decodes from each stream (s16le).
set -e
cd "$(dirname "$0")"
SRC="aevalsrc=0.45*sin(2*PI*440*t)+0.4*t*sin(2*PI*1900*t):s=8000:d=0.5"
for rate in 32 16; do
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$SRC" -ac 1 \
    -c:a g726 -b:a ${rate}k -f g726 g726_${rate}k.g726
  if [ "$rate" = 32 ]; then bits=4; else bits=2; fi
  ffmpeg -nostdin -hide_banner -loglevel error -y -f g726 -code_size $bits \
    -sample_rate 8000 -i g726_${rate}k.g726 -f s16le -c:a pcm_s16le \
    g726_${rate}k.ref.s16
done
