#!/usr/bin/env bash
# Seeds of the MP4 read fuzz target: tiny files of ffmpeg (avc1 with
# B-frames and AAC, hev1, A-law in MOV, a fragmented file), the same avc1
# file copied through our layer (64-bit mdat, co64, moov at the end), and a
# hand-made A-law file like the mutation fixture of tests/mp4.
# Usage: make_corpus.sh BUILD_DIR   (a build with zr_mp4 and ZrBase)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
out="$here/corpus/mp4_read_fuzzer"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ff="ffmpeg -y -v error"
v="-f lavfi -i testsrc=size=32x32:rate=25"
a="-f lavfi -i sine=frequency=440:sample_rate=8000"
$ff $v $a -t 0.2 -c:v libx264 -bf 2 -g 3 -c:a aac -ac 1 -b:a 8k "$out/ffmpeg_avc1_aac.mp4"
$ff -f lavfi -i testsrc=size=64x64:rate=25 -t 0.12 -c:v libx265 -x265-params log-level=none \
  -tag:v hev1 "$out/ffmpeg_hev1.mp4"
$ff $a -t 0.05 -c:a pcm_alaw "$out/ffmpeg_alaw.mov"
$ff $v -t 0.2 -c:v libx264 -g 2 -movflags frag_keyframe+empty_moov "$out/ffmpeg_fragmented.mp4"

# Our copy of the avc1 file.
cat > "$tmp/copy.cpp" <<'CPP'
#include <cstring>
#include "mp4v2.h"
int main(int, char** argv) {
  MP4FileHandle r = MP4Read(argv[1]);
  MP4FileHandle w = MP4CreateEx(argv[2], 3, 1, 1, nullptr, 0, nullptr, 0);
  if (!r || !w) return 1;
  for (uint16_t i = 0; i < MP4GetNumberOfTracks(r); ++i) {
    MP4TrackId id = MP4FindTrackId(r, i), t = 0;
    const char* name = MP4GetTrackMediaDataName(r, id);
    if (!strcmp(name, "avc1")) {
      uint8_t **s, **p;
      uint32_t *ss, *ps;
      MP4GetTrackH264SeqPictHeaders(r, id, &s, &ss, &p, &ps);
      t = MP4AddH264VideoTrack(w, MP4GetTrackTimeScale(r, id), MP4_INVALID_DURATION, 32, 32,
                               s[0][1], s[0][2], s[0][3], 3);
      MP4AddH264SequenceParameterSet(w, t, s[0], (uint16_t)ss[0]);
      MP4AddH264PictureParameterSet(w, t, p[0], (uint16_t)ps[0]);
    } else if (!strcmp(name, "mp4a")) {
      t = MP4AddAudioTrack(w, MP4GetTrackTimeScale(r, id), 1024);
      uint8_t* c;
      uint32_t n;
      if (MP4GetTrackESConfiguration(r, id, &c, &n)) MP4SetTrackESConfiguration(w, t, c, n);
    }
    for (MP4SampleId s = 1; t && s <= MP4GetTrackNumberOfSamples(r, id); ++s) {
      uint8_t* b = nullptr;
      uint32_t n = 0;
      MP4Duration d, o;
      bool sync;
      if (MP4ReadSample(r, id, s, &b, &n, nullptr, &d, &o, &sync)) MP4WriteSample(w, t, b, n, d, o, sync);
      MP4Free(b);
    }
  }
  MP4Close(r, 0);
  return MP4Close(w, 0);
}
CPP
g++ -std=c++17 -I"$top/mp4" "$tmp/copy.cpp" "$build/mp4/libzr_mp4.a" -L"$build/lib" -lZrBase \
  -Wl,-rpath,"$build/lib" -o "$tmp/copy"
"$tmp/copy" "$out/ffmpeg_avc1_aac.mp4" "$out/ours_avc1_aac.mp4"

python3 - "$out/handmade_alaw.mp4" <<'PY'
import struct, sys
def box(t, body): return struct.pack('>I', 8 + len(body)) + t + body
def full(t, v, f, body): return box(t, struct.pack('>I', v << 24 | f) + body)
alaw = box(b'alaw', bytes(6) + struct.pack('>H', 1) + bytes(8) + struct.pack('>HH', 1, 16) + bytes(4) + struct.pack('>I', 8000 << 16))
stbl = box(b'stbl',
    full(b'stsd', 0, 0, struct.pack('>I', 1) + alaw) +
    full(b'stts', 0, 0, struct.pack('>III', 1, 4, 160)) +
    full(b'stss', 0, 0, struct.pack('>III', 2, 1, 3)) +
    full(b'stsz', 0, 0, struct.pack('>IIIIII', 0, 4, 2, 2, 2, 2)) +
    full(b'stsc', 0, 0, struct.pack('>IIII', 1, 1, 2, 1)) +
    struct.pack('>I4sQ', 1, b'stco', 32) + struct.pack('>IIII', 0, 2, 24, 28))
trak = box(b'trak',
    full(b'tkhd', 0, 1, struct.pack('>IIIII', 0, 0, 1, 0, 80) + bytes(60)) +
    box(b'mdia',
        full(b'mdhd', 0, 0, struct.pack('>IIIII', 0, 0, 8000, 640, 0x55C40000)) +
        full(b'hdlr', 0, 0, struct.pack('>I', 0) + b'soun' + bytes(13)) +
        box(b'minf', stbl)))
moov = box(b'moov', full(b'mvhd', 0, 0, struct.pack('>IIII', 0, 0, 1000, 80) + bytes(80)) + trak + box(b'udta', b''))
data = box(b'ftyp', b'isom' + bytes(4)) + box(b'mdat', b'a1a2b1b2') + moov
open(sys.argv[1], 'wb').write(data)
PY
ls -l "$out"
