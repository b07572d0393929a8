#!/usr/bin/env bash
# Seeds of the block-read fuzz target (layout in mp4_block_file_fuzzer.cpp):
# block size - 1, blocks - 1, file length (16 bits), change after attaching
# (16 bits: high bit a cut, else growth; low 11 bits how much), then reads of
# offset (16 bits) and length (8 bits).
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/corpus/mp4_block_file_fuzzer"
mkdir -p "$out"
python3 - "$out" <<'PY'
import struct, sys
d = sys.argv[1] + '/'
def seed(name, block, blocks, length, change, reads):
    b = bytes([block, blocks]) + struct.pack('>HH', length, change)
    for off, n in reads:
        b += struct.pack('>H', off) + bytes([n])
    open(d + name, 'wb').write(b)
# Blocks of 16, reads in order and across blocks, up to the end and past it.
seed('in_order', 15, 2, 1000, 0, [(i * 7, 7) for i in range(40)] + [(60, 10), (990, 10), (995, 10)])
# A cut to 600 bytes after attaching, reads around it.
seed('cut', 31, 1, 1000, 0x8000 | 400, [(500, 20), (590, 20), (640, 5), (10, 3), (596, 4)])
# 300 bytes appended after attaching, reads at and past the old end.
seed('grown', 63, 3, 777, 300, [(700, 77), (770, 8), (777, 0), (777, 1), (100, 252)])
PY
