// Helpers of the MP4 writer tests: a reader of the boxes and sample tables
// of a written file (our own, so that the tests do not read back through the
// layer that wrote it), NAL unit and packet builders, a capture of the debug
// print (ffprobe and ffmpeg run through RunCommand).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mp4_box_util.h"
#include "packet_util.h"
#include "record_test_util.h"
#include "zr_print.h"

namespace zrtest {

// Filled by Mp4ParseTrack. The per-sample lists share one index, counted from 0 in decoding order,
// while syncs holds sample numbers counted from 1.
struct Mp4Track {
  std::string handler;            // "vide", "soun"
  std::string entry;              // sample entry: "avc1", "hev1", "alaw", "ulaw", "mp4a"
  std::vector<uint8_t> config;    // body of avcC / hvcC / esds (after its header)
  std::string configType;
  uint16_t width = 0, height = 0; // visual entries
  uint16_t channels = 0;          // audio entries
  uint32_t timeScale = 0;
  uint64_t duration = 0;          // mdhd
  // Mp4ParseTrack returns true only when durations, sizes and offsets have equal lengths, one
  // entry per sample. offsetsCt is not part of that check.
  std::vector<uint32_t> durations, sizes;
  std::vector<int32_t> offsetsCt;  // ctts per sample (empty without ctts)
  std::vector<uint64_t> offsets;
  bool hasStss = false;
  std::vector<uint32_t> syncs;    // stss sample numbers (from 1)
  struct Edit {
    uint64_t duration;            // movie ticks
    int64_t mediaTime;            // track ticks; -1: an empty edit
    bool operator==(const Edit& o) const { return duration == o.duration && mediaTime == o.mediaTime; }
  };
  std::vector<Edit> edits;        // elst entries (empty without an edit list)
  // The parameter sets of the avcC or hvcC, in order.
  std::vector<std::vector<uint8_t>> ParameterSets() const {
    std::vector<std::vector<uint8_t>> out;
    const std::vector<uint8_t>& c = config;
    // Reads one set stored as a 16-bit big-endian length and its bytes, and moves pos past both.
    // With 00 04 at pos, n is 4 and pos advances by 6. A length that runs past the end returns
    // false, and the caller then returns the sets gathered so far.
    auto take = [&](size_t& pos) {
      if (pos + 2 > c.size()) return false;
      size_t n = (size_t)(c[pos] << 8 | c[pos + 1]);
      if (pos + 2 + n > c.size()) return false;
      out.emplace_back(c.begin() + (long)pos + 2, c.begin() + (long)(pos + 2 + n));
      pos += 2 + n;
      return true;
    };
    if (configType == "avcC" && c.size() >= 6) {
      // An avcC has its SPS count in the low 5 bits of byte 5, then the SPS list, a one-byte PPS
      // count and the PPS list. The SPS therefore come first in the result.
      size_t pos = 6;
      for (int i = 0, n = c[5] & 31; i < n; ++i)
        if (!take(pos)) return out;
      if (pos >= c.size()) return out;
      for (int i = 0, n = c[pos++]; i < n; ++i)
        if (!take(pos)) return out;
    } else if (configType == "hvcC" && c.size() >= 23) {
      // Byte 22 of an hvcC is the number of arrays. Each array opens with a type byte and a 16-bit
      // count, the 3 bytes skipped here; the type is not kept, so only the order tells the sets
      // apart.
      size_t pos = 23;
      for (int a = 0, arrays = c[22]; a < arrays && pos + 3 <= c.size(); ++a) {
        int n = c[pos + 1] << 8 | c[pos + 2];
        pos += 3;
        for (int i = 0; i < n; ++i)
          if (!take(pos)) return out;
      }
    }
    return out;
  }
  // In ticks of timeScale, summed in 64 bits so that a long track does not wrap.
  uint64_t TotalDuration() const {
    uint64_t s = 0;
    for (uint32_t d : durations) s += d;
    return s;
  }
  // i counts from 0 and stss from 1, so sample 0 matches entry 1. Without an stss box every sample
  // is a sync sample; with an empty one, none is.
  bool IsSync(size_t i) const {
    if (!hasStss) return true;
    for (uint32_t n : syncs)
      if (n == i + 1) return true;
    return false;
  }
};

struct Mp4File {
  bool ok = false;                // moov found and its tables agree
  std::vector<uint8_t> bytes;
  std::vector<std::string> top;   // top-level boxes in order
  uint32_t movieTimeScale = 0;
  std::vector<Mp4Track> tracks;
  // The first track with this handler, or null. The pointer leads into tracks, so it lives no
  // longer than this Mp4File.
  const Mp4Track* Track(const char* handler) const {
    for (const Mp4Track& t : tracks)
      if (t.handler == handler) return &t;
    return nullptr;
  }
  // Empty when i is past the last sample or the sample's bytes would reach beyond the end of the
  // file.
  std::vector<uint8_t> Sample(const Mp4Track& t, size_t i) const {
    if (i >= t.sizes.size() || t.offsets[i] + t.sizes[i] > bytes.size()) return {};
    return std::vector<uint8_t>(bytes.begin() + (long)t.offsets[i],
                                bytes.begin() + (long)(t.offsets[i] + t.sizes[i]));
  }
};

// Fills t as it goes and returns false at the first required box that is absent, so a failed track
// keeps what was read before that point. The edit list, ctts and stss are optional.
inline bool Mp4ParseTrack(const std::vector<uint8_t>& b, const Mp4Box& trak, Mp4Track& t) {
  auto kids = Mp4Children(b, trak.offset + trak.header, trak.offset + trak.size);
  if (const Mp4Box* edts = Mp4Find(kids, "edts")) {
    auto ek = Mp4Children(b, edts->Body(), edts->End());
    if (const Mp4Box* elst = Mp4Find(ek, "elst")) {
      const uint8_t* e = &b[elst->Body()];
      const bool v1 = e[0] == 1;
      for (uint32_t i = 0, n = BE32(e + 4); i < n; ++i) {
        // Entries start after version, flags and count (8 bytes). Version 1 has two 64-bit fields
        // and a 4-byte rate (20 bytes), version 0 two 32-bit fields and the rate (12). The rate is
        // not read.
        const uint8_t* x = e + 8 + i * (v1 ? 20 : 12);
        // The version 0 media time goes through int32_t before it is widened: 0xFFFFFFFF must
        // become -1, the empty edit, and not 4294967295.
        if (v1)
          t.edits.push_back({BE64(x), (int64_t)BE64(x + 8)});
        else
          t.edits.push_back({BE32(x), (int64_t)(int32_t)BE32(x + 4)});
      }
    }
  }
  const Mp4Box* mdia = Mp4Find(kids, "mdia");
  if (!mdia) return false;
  auto mk = Mp4Children(b, mdia->offset + mdia->header, mdia->offset + mdia->size);
  const Mp4Box* mdhd = Mp4Find(mk, "mdhd");
  const Mp4Box* hdlr = Mp4Find(mk, "hdlr");
  const Mp4Box* minf = Mp4Find(mk, "minf");
  if (!mdhd || !hdlr || !minf) return false;
  const uint8_t* m = &b[mdhd->offset + mdhd->header];
  // Version 1 stores the creation and modification times in 64 bits, which moves the time scale
  // from byte 12 to byte 20 and makes the duration 64-bit.
  if (m[0] == 1) {
    t.timeScale = BE32(m + 20);
    t.duration = BE64(m + 24);
  } else {
    t.timeScale = BE32(m + 12);
    t.duration = BE32(m + 16);
  }
  t.handler.assign(reinterpret_cast<const char*>(&b[hdlr->offset + hdlr->header + 8]), 4);
  auto fk = Mp4Children(b, minf->offset + minf->header, minf->offset + minf->size);
  const Mp4Box* stbl = Mp4Find(fk, "stbl");
  if (!stbl) return false;
  auto sk = Mp4Children(b, stbl->offset + stbl->header, stbl->offset + stbl->size);
  // Start of a table's body, or null when stbl lacks it. Offsets below count from there: version
  // and flags at 0, then the table's own fields.
  auto body = [&](const char* type) -> const uint8_t* {
    const Mp4Box* x = Mp4Find(sk, type);
    return x ? &b[x->offset + x->header] : nullptr;
  };
  const Mp4Box* stsdBox = Mp4Find(sk, "stsd");
  // Counted from the box start: 8 bytes of header and 4 of version and flags put the entry count
  // at 12 and the first entry at 16. Only that first entry is read.
  if (!stsdBox || BE32(&b[stsdBox->offset + 12]) < 1) return false;
  uint64_t e = stsdBox->offset + 16;
  uint32_t esize = BE32(&b[e]);
  t.entry.assign(reinterpret_cast<const char*>(&b[e + 4]), 4);
  bool visual = t.handler == "vide";
  if (visual) {
    t.width = (uint16_t)(b[e + 32] << 8 | b[e + 33]);
    t.height = (uint16_t)(b[e + 34] << 8 | b[e + 35]);
  } else {
    t.channels = (uint16_t)(b[e + 24] << 8 | b[e + 25]);
  }
  // Child boxes follow the fixed fields, 86 bytes into a visual entry and 36 into an audio one,
  // both including the 8-byte box header. An entry that ends there leaves config empty.
  uint64_t childFrom = e + (visual ? 86 : 36);
  if (childFrom < e + esize) {
    for (const Mp4Box& c : Mp4Children(b, childFrom, e + esize)) {
      if (c.type == "avcC" || c.type == "hvcC" || c.type == "esds") {
        t.configType = c.type;
        t.config.assign(b.begin() + (long)(c.offset + c.header), b.begin() + (long)(c.offset + c.size));
      }
    }
  }
  const uint8_t* stts = body("stts");
  const uint8_t* stsz = body("stsz");
  const uint8_t* stsc = body("stsc");
  const uint8_t* co64 = body("co64");
  const uint8_t* stco = body("stco");
  const uint8_t* stss = body("stss");
  const uint8_t* ctts = body("ctts");
  if (!stts || !stsz || !stsc || (!co64 && !stco)) return false;
  // Run-length pairs of count and duration: the pair (3, 40) appends 40 three times.
  for (uint32_t i = 0, n = BE32(stts + 4); i < n; ++i)
    for (uint32_t k = 0, c = BE32(stts + 8 + 8 * i); k < c; ++k) t.durations.push_back(BE32(stts + 12 + 8 * i));
  // A nonzero common size applies to all samples, and no size table is read then.
  uint32_t fixed = BE32(stsz + 4), count = BE32(stsz + 8);
  for (uint32_t i = 0; i < count; ++i) t.sizes.push_back(fixed ? fixed : BE32(stsz + 12 + 4 * i));
  if (ctts)
    for (uint32_t i = 0, n = BE32(ctts + 4); i < n; ++i)
      for (uint32_t k = 0, c = BE32(ctts + 8 + 8 * i); k < c; ++k)
        t.offsetsCt.push_back((int32_t)BE32(ctts + 12 + 8 * i));
  if (stss) {
    t.hasStss = true;
    for (uint32_t i = 0, n = BE32(stss + 4); i < n; ++i) t.syncs.push_back(BE32(stss + 8 + 4 * i));
  }
  std::vector<uint64_t> chunks;
  if (co64)
    for (uint32_t i = 0, n = BE32(co64 + 4); i < n; ++i) chunks.push_back(BE64(co64 + 8 + 8 * i));
  else
    for (uint32_t i = 0, n = BE32(stco + 4); i < n; ++i) chunks.push_back(BE32(stco + 8 + 4 * i));
  uint32_t entries = BE32(stsc + 4);
  size_t sample = 0;
  // An stsc entry holds from its first chunk (numbered from 1) until the next entry, so the last
  // one starting at or before c + 1 wins; this relies on ascending entries. With (1, 3) and (4,
  // 2), chunks 1 to 3 hold three samples each and later ones two.
  for (size_t c = 0; c < chunks.size(); ++c) {
    uint32_t per = 0;
    for (uint32_t i = 0; i < entries; ++i)
      if (BE32(stsc + 8 + 12 * i) <= c + 1) per = BE32(stsc + 12 + 12 * i);
    uint64_t off = chunks[c];
    // Samples lie back to back in a chunk: sizes 100, 50 and 70 in a chunk at 1000 give offsets
    // 1000, 1100 and 1150. sample runs on across chunks.
    for (uint32_t k = 0; k < per && sample < t.sizes.size(); ++k, ++sample) {
      t.offsets.push_back(off);
      off += t.sizes[sample];
    }
  }
  // Offsets come out short when the chunks hold fewer samples than stsz lists.
  return t.offsets.size() == t.sizes.size() && t.durations.size() == t.sizes.size();
}

inline Mp4File ReadMp4(const std::string& path) {
  Mp4File f;
  f.bytes = ReadAll(path);
  auto top = Mp4Children(f.bytes, 0, f.bytes.size());
  for (const Mp4Box& b : top) f.top.push_back(b.type);
  const Mp4Box* moov = Mp4Find(top, "moov");
  if (!moov) return f;
  auto kids = Mp4Children(f.bytes, moov->offset + moov->header, moov->offset + moov->size);
  // Any track that fails to parse clears this again, but is still added to tracks.
  f.ok = true;
  for (const Mp4Box& k : kids) {
    if (k.type == "mvhd") {
      const uint8_t* m = &f.bytes[k.offset + k.header];
      f.movieTimeScale = m[0] == 1 ? BE32(m + 20) : BE32(m + 12);
    } else if (k.type == "trak") {
      Mp4Track t;
      if (!Mp4ParseTrack(f.bytes, k, t)) f.ok = false;
      f.tracks.push_back(t);
    }
  }
  return f;
}

// NAL units of a length-prefixed (4-byte) sample.
inline std::vector<std::vector<uint8_t>> SplitSample(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> out;
  size_t pos = 0;
  // pos never passes the size, so the subtraction cannot wrap. Fewer than 4 bytes left over are
  // ignored.
  while (s.size() - pos >= 4) {
    uint32_t n = BE32(&s[pos]);
    // A length beyond the remaining bytes ends the split; the units before it are still returned.
    if (n > s.size() - pos - 4) break;
    out.emplace_back(s.begin() + (long)pos + 4, s.begin() + (long)(pos + 4 + n));
    pos += 4 + n;
  }
  return out;
}

using Bytes = std::vector<uint8_t>;

// An Annex-B payload of the NAL units, each after a 4-byte start code
// (3-byte where short3 says so).
inline Bytes AnnexB(const std::vector<Bytes>& nals, bool short3 = false) {
  Bytes out;
  for (const Bytes& n : nals) {
    if (!short3) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

struct Pkt {
  int type;            // ZR_FRAME_*
  uint8_t codec;
  uint64_t ts;         // ms; also the date-time (from 2024-01-01 00:00:00)
  Bytes payload;
  uint16_t width = 320, height = 240;
  uint8_t channels = 1;
  uint16_t freq = 8000;
  float fps = 25;
};

inline CZrTime BaseTime() {
  CZrTime t(ZrPackTime(2024, 1, 1, 0, 0, 0), 0);
  return t;
}

// The stamp and the date-time both come from k.ts and so advance together: ts 1500 is 1.5 s after
// BaseTime. The returned pointer releases the packet when it goes out of scope.
inline PacketPtr Build(const Pkt& k) {
  PacketFields f;
  f.type = k.type;
  f.codec = k.codec;
  f.time = BaseTime();
  f.time.Add((int64_t)k.ts);
  f.ts = (int64_t)k.ts;
  f.width = k.width;
  f.height = k.height;
  f.fps = k.fps;
  f.channels = k.channels;
  f.freq = k.freq;
  f.bits = k.codec == ZR_CODEC_PCM16 ? 16 : 8;
  return PacketPtr(NewPacket(f, k.payload));
}

// Keeps what ZrPrintf prints while in scope.
class PrintCapture {
public:
  // The sink is given this object's address, which is why copying is deleted. The destructor
  // clears the sink and does not bring back an earlier one.
  PrintCapture() { ZrSetPrintSink(&PrintCapture::Sink, this); }
  ~PrintCapture() { ZrSetPrintSink(nullptr, nullptr); }
  PrintCapture(const PrintCapture&) = delete;
  PrintCapture& operator=(const PrintCapture&) = delete;
  std::string text;

private:
  // Static, to fit a plain function pointer; ctx carries the object. Text accumulates over calls
  // until the test clears it.
  static void Sink(void* ctx, const char* t) { static_cast<PrintCapture*>(ctx)->text += t; }
};

}  // namespace zrtest
