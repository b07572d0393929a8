// Helpers of the AVI reader tests: AVI files of our writer's layout built
// byte by byte (2048-byte header area, chunks from 2048, idx1, 16-byte
// trailer), video payloads of each codec, and a reader that shows its state.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "avi_reader.h"
#include "playback_test_util.h"
#include "zr_byte_writer.h"

namespace zrtest {

constexpr ZRTIME kAviOrigin = ZrPackTime(2000, 1, 1, 0, 0, 0);
constexpr ZRTIME AviT(unsigned h, unsigned m, unsigned s) { return ZrPackTime(2000, 1, 1, h, m, s); }

// Milliseconds of a packet's time after the AVI time line's origin.
inline int64_t MsOnLine(CPacket* p) { return CZrTime::GetTimeSpan(p->FrameGetTime(), CZrTime(kAviOrigin, 0)); }

// Video payloads: Annex-B with a parameter set first (key) or a slice.
inline Bytes H264Key(size_t n = 60) {
  Bytes b = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E};
  Append(b, Filler(n > b.size() ? n - b.size() : 0, 0x11));
  return b;
}
inline Bytes H264Slice(size_t n = 40) {
  Bytes b = {0, 0, 0, 1, 0x41, 0x9A};
  Append(b, Filler(n > b.size() ? n - b.size() : 0, 0x22));
  return b;
}
inline Bytes H265Key(size_t n = 60) {
  Bytes b = {0, 0, 0, 1, 0x40, 0x01, 0x0C};
  Append(b, Filler(n > b.size() ? n - b.size() : 0, 0x33));
  return b;
}
inline Bytes H265Slice(size_t n = 40) {
  Bytes b = {0, 0, 0, 1, 0x02, 0x01, 0xD0};
  Append(b, Filler(n > b.size() ? n - b.size() : 0, 0x44));
  return b;
}
inline Bytes Jpeg(size_t n = 50) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0};
  Append(b, Filler(n > 6 ? n - 6 : 0, 0x55));
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

struct AviChunk {
  bool video = true;
  Bytes payload;
  bool key = false;    // the index flags it 0x10
  bool stray = false;  // one zero byte follows it (another writer's padding)
  const char* tag = nullptr;  // a chunk of another kind, with this tag and no index entry
};

struct AviSpec {
  uint32_t usPerFrame = 40000;
  uint32_t width = 320, height = 240;
  const char* handler = "H264";
  bool audio = false;  // the audio stream list is in the header
  uint32_t sampleRate = 8000;
  uint16_t channels = 1, bits = 16;
  uint16_t formatTag = 1;   // of the audio format (1 PCM)
  uint32_t entryFlags = 0;  // set in every index entry besides the key-frame flag
  const char* videoTag = "00dc";
  std::vector<AviChunk> chunks;
};

struct AviFile {
  Bytes bytes;
  std::vector<int64_t> offsets;  // file offset of each chunk
  int64_t dataEnd = 0;           // D: behind the chunks and the padding byte
};

inline uint32_t Fcc(const char* s) {
  return ((uint32_t)(uint8_t)s[0] << 24) | ((uint32_t)(uint8_t)s[1] << 16) | ((uint32_t)(uint8_t)s[2] << 8) |
         (uint32_t)(uint8_t)s[3];
}

// A finished file of our writer's layout.
inline AviFile BuildAvi(const AviSpec& s) {
  uint32_t frames = 0;
  for (const AviChunk& c : s.chunks) frames += c.video && !c.tag ? 1 : 0;
  ZrByteWriter w;
  w.PutFourCC(Fcc("RIFF"));
  w.PutU32LE(0);  // patched
  w.PutFourCC(Fcc("AVI "));
  w.PutFourCC(Fcc("LIST"));
  w.PutU32LE(s.audio ? 292 : 192);
  w.PutFourCC(Fcc("hdrl"));
  w.PutFourCC(Fcc("avih"));
  w.PutU32LE(56);
  w.PutU32LE(s.usPerFrame);
  w.PutU32LE(50000);
  w.PutU32LE(0);
  w.PutU32LE(0x910);
  w.PutU32LE(frames);
  w.PutU32LE(0);
  w.PutU32LE(s.audio ? 2 : 1);
  w.PutU32LE(1048576);
  w.PutU32LE(s.width);
  w.PutU32LE(s.height);
  w.PutZeros(16);
  w.PutFourCC(Fcc("LIST"));
  w.PutU32LE(116);
  w.PutFourCC(Fcc("strl"));
  w.PutFourCC(Fcc("strh"));
  w.PutU32LE(56);
  w.PutFourCC(Fcc("vids"));
  w.PutFourCC(Fcc(s.handler));
  w.PutZeros(12);
  w.PutU32LE(1000);
  w.PutU32LE(s.usPerFrame ? 1000000000u / s.usPerFrame : 0);
  w.PutU32LE(0);
  w.PutU32LE(frames);
  w.PutU32LE(1048576);
  w.PutU32LE(0xFFFFFFFF);
  w.PutU32LE(0);
  w.PutU16LE(0);
  w.PutU16LE(0);
  w.PutU16LE((uint16_t)s.width);
  w.PutU16LE((uint16_t)s.height);
  w.PutFourCC(Fcc("strf"));
  w.PutU32LE(40);
  w.PutU32LE(40);
  w.PutU32LE(s.width);
  w.PutU32LE(s.height);
  w.PutU16LE(1);
  w.PutU16LE(24);
  w.PutFourCC(Fcc(s.handler));
  w.PutU32LE(s.width * s.height * 3);
  w.PutZeros(16);
  if (s.audio) {
    w.PutFourCC(Fcc("LIST"));
    w.PutU32LE(92);
    w.PutFourCC(Fcc("strl"));
    w.PutFourCC(Fcc("strh"));
    w.PutU32LE(56);
    w.PutFourCC(Fcc("auds"));
    w.PutU32LE(1);
    w.PutZeros(12);
    w.PutU32LE(2);
    w.PutU32LE(16000);
    w.PutU32LE(0);
    w.PutU32LE(3791);
    w.PutU32LE(960);
    w.PutU32LE(0xFFFFFFFF);
    w.PutU32LE(2);
    w.PutZeros(8);
    w.PutFourCC(Fcc("strf"));
    w.PutU32LE(16);
    w.PutU16LE(s.formatTag);
    w.PutU16LE(s.channels);
    w.PutU32LE(s.sampleRate);
    w.PutU32LE(s.sampleRate * s.channels * (s.bits / 8));
    w.PutU16LE((uint16_t)(s.channels * (s.bits / 8)));
    w.PutU16LE(s.bits);
  }
  const size_t junk = w.Size();
  w.PutFourCC(Fcc("JUNK"));
  w.PutU32LE((uint32_t)(2028 - junk));
  w.PutZeros(2028 - junk);
  w.PutFourCC(Fcc("LIST"));
  w.PutU32LE(0);  // patched
  w.PutFourCC(Fcc("movi"));
  AviFile f;
  ZrByteWriter idx;
  for (const AviChunk& c : s.chunks) {
    f.offsets.push_back((int64_t)w.Size());
    if (c.tag) {
      w.PutFourCC(Fcc(c.tag));
      w.PutU32LE((uint32_t)c.payload.size());
      w.PutBytes(c.payload.data(), c.payload.size());
      continue;
    }
    idx.PutFourCC(Fcc(c.video ? s.videoTag : "01wb"));
    idx.PutU32LE((c.key ? 0x10 : 0) | s.entryFlags);
    idx.PutU32LE((uint32_t)(w.Size() - 2044));
    idx.PutU32LE((uint32_t)c.payload.size());
    w.PutFourCC(Fcc(c.video ? s.videoTag : "01wb"));
    w.PutU32LE((uint32_t)c.payload.size());
    w.PutBytes(c.payload.data(), c.payload.size());
    if (c.stray) w.PutU8(0);
  }
  if (w.Size() & 1) w.PutU8(0);
  f.dataEnd = (int64_t)w.Size();
  w.PatchU32LE(2040, (uint32_t)(f.dataEnd - 2044));
  w.PutFourCC(Fcc("idx1"));
  w.PutU32LE((uint32_t)idx.Size());
  w.PutBytes(idx.Data(), idx.Size());
  w.PatchU32LE(4, (uint32_t)(f.dataEnd + idx.Size()));
  w.PutZeros(16);
  EXPECT_TRUE(w.Ok());
  f.bytes.assign(w.Data(), w.Data() + w.Size());
  return f;
}

// The same chunks as a recording that never finished: the header area still
// zero, no index.
inline AviFile BuildUnfinished(const AviSpec& s) {
  AviFile f = BuildAvi(s);
  f.bytes.resize((size_t)f.dataEnd);
  std::fill(f.bytes.begin(), f.bytes.begin() + 2048, 0);
  return f;
}

// A video stream of `frames` chunks with a key frame every `gop`, and, with
// audio, one 320-byte audio chunk after every video chunk.
inline AviSpec Stream(int frames, int gop, bool audio = false, const char* handler = "H264") {
  AviSpec s;
  s.handler = handler;
  s.audio = audio;
  bool h265 = std::string(handler) == "H265", mjpg = std::string(handler) == "MJPG";
  for (int i = 0; i < frames; ++i) {
    AviChunk c;
    c.key = mjpg || i % gop == 0;
    c.payload = mjpg ? Jpeg(50 + i % 7) : c.key ? (h265 ? H265Key(60 + i % 5) : H264Key(60 + i % 5))
                                                : (h265 ? H265Slice(40 + i % 3) : H264Slice(40 + i % 3));
    s.chunks.push_back(c);
    if (audio) {
      AviChunk a;
      a.video = false;
      a.payload = Filler(320, (uint8_t)i);
      s.chunks.push_back(a);
    }
  }
  return s;
}

inline std::string AviUrl(const std::string& file, const std::string& rest = "") {
  return "filer://local?format=avi&filename=" + file + rest;
}

// An AVI reader that shows its inner state to the tests.
class AviReader : public DirectReader<CZrAVIFileR> {
public:
  AviReader() : DirectReader("avi") {}
  int64_t ReadPos() { return Locked([&] { return m_readPos; }); }
  ZRTIME StartTime() { return Locked([&] { return m_startTime; }); }
  ZRTIME EndTime() { return Locked([&] { return m_endTime; }); }
  uint32_t FrameRate() { return Locked([&] { return m_frameRate; }); }
  // Every packet ReadNextFrame gives, up to a bound.
  std::vector<CPacket*> ReadAll(size_t bound = 100000) {
    std::vector<CPacket*> v;
    CPacket* p = nullptr;
    while (v.size() < bound && ReadNextFrame(&p) == 0) v.push_back(p);
    return v;
  }
};

inline Bytes Payload(CPacket* p) {
  const uint8_t* d = p->FrameGetData();
  return Bytes(d, d + p->FrameGetLength());
}

}  // namespace zrtest
