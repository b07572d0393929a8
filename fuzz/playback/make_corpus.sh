#!/usr/bin/env bash
# Seeds of the DAV reader fuzz target: short recordings of the playback test
# stream (tests/data/playback/stream.h264) in both record families, with
# audio between the frames, and a recording cut in the middle of a record.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
python3 - "$top/tests/data/playback/stream.h264" "$here/corpus/dav_reader_fuzzer" <<'PY'
import struct, sys, os
stream = open(sys.argv[1], 'rb').read()
out = sys.argv[2]
os.makedirs(out, exist_ok=True)

# Access units: parameter sets and SEI go with the picture that follows.
starts = []
i = 0
while i + 3 <= len(stream):
    if stream[i:i+3] == b'\0\0\1':
        starts.append(i - 1 if i > 0 and stream[i-1] == 0 else i)
        i += 3
    else:
        i += 1
units, cur, key = [], b'', False
for k, b in enumerate(starts):
    e = starts[k+1] if k + 1 < len(starts) else len(stream)
    h = b + (3 if stream[b+2] == 1 else 4)
    t = stream[h] & 0x1F
    cur += stream[b:e]
    key = key or t == 5
    if t in (1, 5):
        units.append((cur, key))
        cur, key = b'', False

def packed(h, m, s):
    return (23 << 26) | (5 << 22) | (1 << 17) | (h << 12) | (m << 6) | s

def rec_e(typ, payload, sec, ms, codec=1, rate=100, w=320, hgt=240):
    return struct.pack('<4sIIHBBHH', bytes([0, 0, 1, typ]), len(payload), packed(10, 0, sec), ms,
                       codec, rate, w, hgt) + payload

def rec_fd(payload, sec):
    return bytes([0, 0, 1, 0xFD, 0, 25, 40, 30]) + struct.pack('<I', packed(10, 0, sec)) + \
        struct.pack('<I', len(payload))[:3] + b'\0' + payload

def rec_fc(payload):
    return bytes([0, 0, 1, 0xFC]) + struct.pack('<I', len(payload))[:3] + b'\0' + payload

def rec_f0(payload):
    return bytes([0, 0, 1, 0xF0, 14, 2]) + struct.pack('<H', len(payload)) + payload

audio = bytes((0xD5 ^ (i * 37)) & 0xFF | 0x80 for i in range(160))
e, f = b'', b''
for n, (au, k) in enumerate(units[:14]):
    ms = n * 40
    e += rec_e(0xE1 if k else 0xE0, au, ms // 1000, ms % 1000)
    f += rec_fd(au, ms // 1000) if k else rec_fc(au)
    if n % 3 == 2:
        e += rec_e(0xE3, audio, ms // 1000, ms % 1000, codec=4, rate=1, w=8000, hgt=16)
        f += rec_f0(audio)
open(os.path.join(out, 'family_e'), 'wb').write(e)
open(os.path.join(out, 'family_f'), 'wb').write(f)
open(os.path.join(out, 'cut'), 'wb').write(e[:len(e) * 2 // 3 + 7])
open(os.path.join(out, 'garbage_head'), 'wb').write(b'garbage' + f[:6000])
PY
