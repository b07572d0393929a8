#!/usr/bin/env bash
# Seeds of the MP4 writer fuzz target: short packet scripts (see the target's
# header comment) of H.264 and H.265 pictures with each kind of audio.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python3 - "$here/corpus/mp4_writer_fuzzer" <<'PY'
import os, struct, sys
out = sys.argv[1]
os.makedirs(out, exist_ok=True)

def nal(*units):
    return b''.join(b'\0\0\0\1' + u for u in units)

def pkt(kind, gap, payload, start_code=False):
    payload = payload[:1020]
    payload += b'\0' * (-len(payload) % 4)
    op = kind | (0x10 if start_code else 0)
    return struct.pack('>BhB', op, gap, len(payload) // 4) + payload

sps = bytes([0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10])
pps = bytes([0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0])
idr = bytes([0x65]) + bytes(range(1, 40))
p = bytes([0x41]) + bytes(range(2, 30))
vps5 = bytes([0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0, 0, 3, 0, 0x90, 0, 0, 3, 0, 0, 3, 0, 0x3C, 0x95, 0x94, 0x09])
sps5 = bytes([0x42, 0x01, 0x01, 0x01, 0x60, 0, 0, 3, 0, 0x90, 0, 0, 3, 0, 0, 3, 0, 0x3C, 0xA0, 0x0A, 0x08, 0x0F, 0x16, 0x59, 0x59, 0x52, 0x93, 0x0B, 0xC0, 0x40, 0x40, 0, 0, 3, 0, 0x40, 0, 0, 6, 0x42])
pps5 = bytes([0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40])
idr5 = bytes([0x26, 0x01]) + bytes(range(3, 40))
p5 = bytes([0x02, 0x01]) + bytes(range(5, 30))

seeds = {
    'h264_alaw': pkt(0, 0, nal(sps, pps, idr)) + pkt(4, 10, b'\x55' * 320) + pkt(1, 110, nal(p))
                 + pkt(1, -80, nal(p)) + pkt(1, 40, nal(p))
                 + pkt(4, 30, b'\x55' * 320) + pkt(0, 1000, nal(sps, pps, idr, idr)),
    'h264_ulaw_aac': pkt(0, 0, nal(sps, pps, idr)) + pkt(5, 20, b'\xd5' * 160) + pkt(6, 20, b'\x21' * 40)
                     + pkt(1, 40, nal(p, p)),
    'h265_pcm': pkt(2, 0, nal(vps5, sps5, pps5, idr5)) + b''.join(pkt(7, 40, bytes(640)) for _ in range(4))
                + pkt(3, 40, nal(p5)) + pkt(0x27, 40, bytes(400)),
    'g726_codec_change': pkt(0, 0, nal(sps, pps, idr)) + pkt(8, 40, bytes(160)) + pkt(9, 40, bytes(80))
                         + pkt(2, 40, nal(vps5, sps5, pps5, idr5)) + pkt(10, 40, b'\xff\xd8' * 8)
                         + pkt(11, 40, nal(p)),
}
for name, data in seeds.items():
    open(os.path.join(out, name), 'wb').write(data)
PY
