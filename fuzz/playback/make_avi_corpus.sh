#!/usr/bin/env bash
# Seeds of the AVI reader fuzz target: files of our writer's layout (with
# audio, with the header still zero, cut at an odd byte, Motion JPEG) built
# here byte by byte, and tiny files that ffmpeg writes (H.264 and H.265 with
# PCM audio, Motion JPEG).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/corpus/avi_reader_fuzzer"
mkdir -p "$out"
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]

def le(*v): return struct.pack('<' + 'I' * len(v), *v)

def avi(chunks, handler=b'H264', audio=True, us=40000, w=64, h=48):
    frames = sum(1 for c in chunks if c[0] == b'00dc')
    hdr = b'avih' + le(56, us, 50000, 0, 0x910, frames, 0, 2 if audio else 1, 1048576, w, h) + bytes(16)
    vstrh = b'strh' + le(56) + b'vids' + handler + bytes(12) + le(1000, 25000, 0, frames, 1048576, 0xFFFFFFFF, 0) \
        + struct.pack('<4H', 0, 0, w, h)
    vstrf = b'strf' + le(40, 40, w, h) + struct.pack('<HH', 1, 24) + handler + le(w * h * 3) + bytes(16)
    lists = b'LIST' + le(116) + b'strl' + vstrh + vstrf
    if audio:
        astrh = b'strh' + le(56) + b'auds' + le(1) + bytes(12) + le(2, 16000, 0, 3791, 960, 0xFFFFFFFF, 2) + bytes(8)
        astrf = b'strf' + le(16) + struct.pack('<HHIIHH', 1, 1, 8000, 16000, 2, 16)
        lists += b'LIST' + le(92) + b'strl' + astrh + astrf
    head = b'RIFF' + le(0) + b'AVI ' + b'LIST' + le(4 + len(hdr) + len(lists)) + b'hdrl' + hdr + lists
    head += b'JUNK' + le(2028 - len(head)) + bytes(2028 - len(head))
    data, idx = b'', b''
    for tag, payload, key in chunks:
        idx += tag + le(0x10 if key else 0, 4 + len(data), len(payload))
        data += tag + le(len(payload)) + payload
    if len(data) % 2: data += b'\0'
    body = head + b'LIST' + le(4 + len(data)) + b'movi' + data
    d = len(body)
    f = body + b'idx1' + le(len(idx)) + idx
    f = f[:4] + le(d + len(idx)) + f[8:] + bytes(16)
    return f, d

key = b'\0\0\0\1\x67\x42\0\x1e' + bytes(range(0x80, 0xA0)) + b'\0\0\0\1\x65' + bytes(range(0x90, 0xB7))
slice_ = b'\0\0\0\1\x41\x9a' + bytes(range(0xA0, 0xBD))
pcm = bytes((i * 37) & 0xFF for i in range(320))
chunks = []
for i in range(6):
    chunks.append((b'00dc', key if i % 3 == 0 else slice_, i % 3 == 0))
    chunks.append((b'01wb', pcm, False))
f, d = avi(chunks)
open(out + '/ours_av.avi', 'wb').write(f)
open(out + '/ours_zero_header.avi', 'wb').write(bytes(2048) + f[2048:d])
open(out + '/ours_cut_odd.avi', 'wb').write(f[:d - 101])
jpeg = b'\xff\xd8\xff\xe0' + bytes(range(0x80, 0xC0)) + b'\xff\xd9'
f, d = avi([(b'00dc', jpeg, True)] * 4, handler=b'MJPG', audio=False)
open(out + '/ours_mjpg.avi', 'wb').write(f)
PY
src="-f lavfi -i testsrc=size=32x32:rate=25 -t 0.2 -pix_fmt yuv420p"
tone="-f lavfi -i sine=sample_rate=8000:duration=0.2"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -y -v error $src -c:v libx264 -g 3 -bf 0 "$tmp/a.h264"
ffmpeg -y -v error $src -c:v libx265 -x265-params log-level=none:keyint=3:bframes=0 "$tmp/a.h265"
ffmpeg -y -v error -f h264 -r 25 -i "$tmp/a.h264" $tone -c:v copy -c:a pcm_s16le "$out/ffmpeg_h264_pcm.avi"
ffmpeg -y -v error -f hevc -r 25 -i "$tmp/a.h265" $tone -c:v copy -c:a pcm_s16le "$out/ffmpeg_h265_pcm.avi"
ffmpeg -y -v error $src -c:v mjpeg -q:v 31 "$out/ffmpeg_mjpeg.avi"
ls -l "$out"
