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

# Our layout with the recording time: IDIT ending the header list, an INFO
# list with ICRD behind it.
f, d = avi(chunks)
idit = b'IDIT' + le(26) + b'Wed May  1 10:00:00 2024\n\0'
info = b'LIST' + le(38) + b'INFO' + b'ICRD' + le(25) + b'2024-05-01T10:00:00.250Z\0\0'
hdrl_size = struct.unpack('<I', f[16:20])[0]
dated = f[:16] + le(hdrl_size + len(idit)) + f[20:12 + 8 + hdrl_size] + idit + info
junk_at = len(dated)
dated += b'JUNK' + le(2028 - junk_at) + bytes(2028 - junk_at) + f[2036:]
open(out + '/ours_dated.avi', 'wb').write(dated)

# Two RIFF parts, as a file beyond the first gigabyte has them: the video
# stream's super index ("indx") names a standard index ("ix00") in each
# part's movi list; MP3 audio (0x55), which is skipped.
def ix(base, entries):
    body = struct.pack('<HBBI', 2, 0, 1, len(entries)) + b'00dc' + struct.pack('<QI', base, 0)
    for off, size, key in entries: body += le(off, size | (0 if key else 0x80000000))
    return b'ix00' + le(len(body)) + body

mp3 = bytes([0xFF, 0xFB, 0x90, 0x64]) + bytes(100)
def part(start, keys):
    data, entries = b'', []
    for i, k in enumerate(keys):
        p = key if k else slice_
        entries.append((len(data) + 8, len(p), k))
        data += b'00dc' + le(len(p)) + p + b'01wb' + le(len(mp3)) + mp3
    return data, entries
vstrh = b'strh' + le(56) + b'vids' + b'H264' + bytes(12) + le(1, 25, 0, 8, 1048576, 0xFFFFFFFF, 0) + struct.pack('<4H', 0, 0, 64, 48)
vstrf = b'strf' + le(40, 40, 64, 48) + struct.pack('<HH', 1, 24) + b'H264' + le(64 * 48 * 3) + bytes(16)
indx_len = 24 + 2 * 16
astrh = b'strh' + le(56) + b'auds' + le(0) + bytes(12) + le(1152, 44100, 0, 8, 960, 0xFFFFFFFF, 0) + bytes(8)
astrf = b'strf' + le(16) + struct.pack('<HHIIHH', 0x55, 1, 44100, 8000, 1, 0)
hdr = b'avih' + le(56, 40000, 50000, 0, 0x910, 4, 0, 2, 1048576, 64, 48) + bytes(16)
dmlh = b'LIST' + le(4 + 8 + 4) + b'odml' + b'dmlh' + le(4, 8)
def header(ix_at):
    indx = b'indx' + le(indx_len) + struct.pack('<HBBI', 4, 0, 0, 2) + b'00dc' + bytes(12)
    for at in ix_at: indx += struct.pack('<QII', at, 32 + 4 * 8, 4)
    vl = b'LIST' + le(4 + len(vstrh) + len(vstrf) + len(indx)) + b'strl' + vstrh + vstrf + indx
    al = b'LIST' + le(4 + len(astrh) + len(astrf)) + b'strl' + astrh + astrf
    h = b'LIST' + le(4 + len(hdr) + len(vl) + len(al) + len(dmlh)) + b'hdrl' + hdr + vl + al + dmlh
    return h
h = header([0, 0])
movi1_at = 12 + len(h)
d1, e1 = part(0, [True, False, False, False])
d2, e2 = part(0, [True, False, True, False])
movi1_data_at = movi1_at + 12
ix1_at = movi1_data_at + len(d1)
ix1 = ix(movi1_data_at, e1)
movi1 = b'LIST' + le(4 + len(d1) + len(ix1)) + b'movi' + d1 + ix1
riff1_body = b'AVI ' + h + movi1
riff1 = b'RIFF' + le(len(riff1_body)) + riff1_body
riff2_at = len(riff1)
movi2_data_at = riff2_at + 12 + 12
ix2_at = movi2_data_at + len(d2)
ix2 = ix(movi2_data_at, e2)
movi2 = b'LIST' + le(4 + len(d2) + len(ix2)) + b'movi' + d2 + ix2
riff2 = b'RIFF' + le(4 + len(movi2)) + b'AVIX' + movi2
h2 = header([ix1_at, ix2_at])
assert len(h2) == len(h)
f = riff1.replace(h, h2, 1) + riff2
open(out + '/odml_two_parts_mp3.avi', 'wb').write(f)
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
# Copied out of MP4: length-prefixed units and an avcC in the format; 8-bit
# sound. And MPEG-4 Part 2, a codec the packets do not carry.
ffmpeg -y -v error -f h264 -r 25 -i "$tmp/a.h264" -c:v copy "$tmp/a.mp4"
ffmpeg -y -v error -i "$tmp/a.mp4" $tone -c:v copy -c:a pcm_u8 "$out/ffmpeg_avcc_u8.avi"
ffmpeg -y -v error $src -c:v mpeg4 "$out/ffmpeg_mpeg4.avi"
ls -l "$out"
