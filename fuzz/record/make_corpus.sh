#!/usr/bin/env bash
# Seeds of the AVI writer fuzz target (see avi_writer_fuzzer.cpp for the
# input layout): short streams of both record families into the muxer and
# into the writer, with audio of every stored kind, rate and size changes,
# a close in between and a small bound.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python3 - "$here/corpus/avi_writer_fuzzer" <<'PY'
import os, struct, sys
out = sys.argv[1]
os.makedirs(out, exist_ok=True)

def op(t, length, fields=b'', ms=0, keep=False, payload=None):
    f = (fields + bytes(16))[:16]
    p = payload if payload is not None else bytes((i * 13 + 5) & 0xFF for i in range(length))
    return bytes([t, 1 if keep else 0]) + struct.pack('<H', length) + f + struct.pack('<I', ms) + p

def e_video(t, length, fps, w=320, h=240, codec=1, ms=0):
    # bytes 4..19: length (filled in), time, ms, codec, rate, width, height
    return op(t, length, bytes(8) + bytes([codec, fps << 2]) + struct.pack('<HH', w, h), ms)

def e_audio(codec, length, ch=1, hz=8000, ms=0):
    return op(0xE3, length, bytes(8) + bytes([codec, ch]) + struct.pack('<HH', hz, 16), ms)

reopen = bytes([0xFF, 0xFF]) + bytes(2 + 16 + 4)

seeds = {
    'muxer_family_e': b'\x00' + e_video(0xE0, 30, 25) + e_video(0xE1, 120, 25) + e_audio(4, 160) +
        e_video(0xE0, 41, 25, ms=40) + e_audio(9, 320, 2, 16000) + e_audio(5, 80) + e_audio(8, 20) +
        e_video(0xEB, 60, 30, ms=1200) + op(0xE5, 10),
    'muxer_family_f': b'\x00' + op(0xFD, 90, bytes([0, 25, 40, 30])) + op(0xFC, 31) +
        op(0xF0, 160, bytes([14, 2])) + op(0xF0, 16, bytes([14, 3])) + op(0xFC, 7, keep=True),
    'writer_size_g726': b'\x03' + e_video(0xE1, 400, 25) + e_audio(12, 80) + e_video(0xE0, 300, 25, ms=40) +
        e_audio(13, 40) + e_video(0xE1, 400, 30, ms=80) + e_video(0xE0, 100, 30, w=640, ms=120) +
        e_video(0xE1, 200, 30, w=640, ms=160),
    'writer_bound_reopen': b'\x1d' + e_video(0xE1, 2000, 25) + e_video(0xE0, 2000, 25) + reopen +
        e_video(0xE1, 1000, 25) + e_audio(4, 1500) + e_video(0xE1, 8000, 25, ms=1500),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
PY
