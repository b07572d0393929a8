// The moov boxes and the sample table: each box written through its one
// definition has the format's layout and reads back to what was written; a
// sample table filled as the writer fills it, written as its boxes and read
// back as the reader reads them, gives every sample back.
#include <vector>

#include "box_defs.h"
#include "box_test_util.h"
#include "gtest/gtest.h"

using namespace zrmp4;

namespace {

using boxtest::Bytes;
using boxtest::Of;
using boxtest::Payload;
using boxtest::RoundTrip;

// Version 0 of these headers stores times and durations in 32 bits, version 1 in 64. Each box goes
// through RoundTrip twice, which checks the total size, the type and that the reader consumes the
// whole payload.
TEST(Mp4BoxDefs, HeadersRoundTripInBothVersionsWithTheirSizes) {
  for (uint8_t version : {0, 1}) {
    SCOPED_TRACE(version);
    // 0x123456789 needs 33 bits, so a version 1 field cut to 32 bits anywhere on the way would
    // come back as 0x23456789. The offsets 1 to 4 added below keep the fields distinct, so swapped
    // ones show.
    const uint64_t big = version ? 0x123456789ull : 0x12345678u;
    MvhdBox mvhd;
    mvhd.version = version;
    mvhd.created = big;
    mvhd.modified = big + 1;
    mvhd.timeScale = 90000;
    mvhd.duration = big + 2;
    mvhd.nextTrackId = 3;
    MvhdBox mb;
    // Created, modified and duration grow from 4 to 8 bytes each in version 1, which gives 108 +
    // 12 = 120; the time scale stays at 32 bits. The same 12 bytes separate the two sizes of tkhd
    // and mdhd.
    RoundTrip(WriteMvhd, ReadMvhd, mvhd, "mvhd", version ? 120 : 108, &mb);
    EXPECT_EQ(version, mb.version);
    EXPECT_EQ(big, mb.created);
    EXPECT_EQ(big + 1, mb.modified);
    EXPECT_EQ(90000u, mb.timeScale);
    EXPECT_EQ(big + 2, mb.duration);
    EXPECT_EQ(3u, mb.nextTrackId);
    // The test never sets the matrix, so this is the box's default: the last element of the unity
    // matrix, 1.0 in 2.30 fixed point.
    EXPECT_EQ(0x40000000u, mb.matrix.v[8]);

    TkhdBox tkhd;
    tkhd.version = version;
    tkhd.created = big;
    tkhd.trackId = 2;
    tkhd.duration = big + 3;
    // Track width and height are 16.16 fixed point, so whole pixels sit in the upper half.
    tkhd.width = 1920u << 16;
    tkhd.height = 1080u << 16;
    TkhdBox tb;
    RoundTrip(WriteTkhd, ReadTkhd, tkhd, "tkhd", version ? 104 : 92, &tb);
    // Not set above: a new track header is enabled by default.
    EXPECT_EQ(1u, tb.flags);
    EXPECT_EQ(2u, tb.trackId);
    EXPECT_EQ(big + 3, tb.duration);
    EXPECT_EQ(1920u << 16, tb.width);
    EXPECT_EQ(1080u << 16, tb.height);

    MdhdBox mdhd;
    mdhd.version = version;
    mdhd.timeScale = 8000;
    mdhd.duration = big + 4;
    MdhdBox db;
    RoundTrip(WriteMdhd, ReadMdhd, mdhd, "mdhd", version ? 44 : 32, &db);
    EXPECT_EQ(8000u, db.timeScale);
    EXPECT_EQ(big + 4, db.duration);
    // Default language "und", packed as three 5-bit letters counted from 0x60: 21, 14 and 4 give
    // 0x55C4.
    EXPECT_EQ(0x55C4, db.language);
  }
}

TEST(Mp4BoxDefs, ABoxCutAfterWhatAReaderNeedsIsStillRead) {
  // tkhd of version 0 up to its duration only: the track is named, its
  // picture size is unknown; one byte less and it is refused.
  TkhdBox tkhd;
  tkhd.trackId = 7;
  tkhd.duration = 500;
  tkhd.width = 640u << 16;
  ZrByteWriter w;
  WriteTkhd(w, tkhd);
  const Bytes b = Of(w);
  // The 24 bytes after the box header are version and flags, created, modified, track id, a
  // reserved word and duration, 4 each. With 23 the duration loses its last byte.
  ZrByteReader cut(b.data() + 8, 24);
  TkhdBox back;
  ASSERT_TRUE(ReadTkhd(cut, &back));
  EXPECT_EQ(7u, back.trackId);
  EXPECT_EQ(500u, back.duration);
  // 640 was written, but the cut hides it, so the reader must accept the box and leave the width
  // at 0.
  EXPECT_EQ(0u, back.width);
  ZrByteReader shorter(b.data() + 8, 23);
  EXPECT_FALSE(ReadTkhd(shorter, &back));

  // hdlr: the handler type is enough.
  HdlrBox hdlr;
  hdlr.handler = ZrFourCC("soun");
  ZrByteWriter wh;
  WriteHdlr(wh, hdlr);
  const Bytes h = Of(wh);
  EXPECT_EQ(32u, h.size());
  // Version and flags, a predefined word and the handler type make 12 bytes; the cut falls right
  // after the type.
  ZrByteReader hr(h.data() + 8, 12);
  HdlrBox hb;
  ASSERT_TRUE(ReadHdlr(hr, &hb));
  EXPECT_EQ(ZrFourCC("soun"), hb.handler);
}

TEST(Mp4BoxDefs, SampleEntriesAndConfigurationsRoundTrip) {
  VisualEntry v;
  v.width = 1280;
  v.height = 720;
  // The compressor name is a fixed field of 32 bytes whose first byte is the text's length. The
  // comparison below covers all 32, so the zero padding must survive as well.
  v.compressor[0] = 3;
  memcpy(v.compressor + 1, "abc", 3);
  ZrByteWriter wv;
  WriteVisualEntryFields(wv, v);
  // 78 bytes are the fields alone, without a box header, so the reader below starts at byte 0
  // instead of going through Payload.
  ASSERT_EQ(78u, wv.Size());
  const Bytes vb = Of(wv);
  ZrByteReader rv(vb.data(), vb.size());
  VisualEntry vback;
  ASSERT_TRUE(ReadVisualEntry(rv, &vback));
  EXPECT_EQ(1280, vback.width);
  EXPECT_EQ(720, vback.height);
  EXPECT_EQ(0, memcmp(v.compressor, vback.compressor, 32));
  // -1 means that no colour table follows; the test leaves it at the default.
  EXPECT_EQ(-1, vback.colorTable);

  // Audio: version 0 is 28 bytes; QuickTime's version 2 adds 36 that a
  // reader needs before it can find the children.
  AudioEntry a;
  a.channels = 1;
  a.rate = 8000u << 16;
  ZrByteWriter wa;
  WriteAudioEntryFields(wa, a);
  EXPECT_EQ(28u, wa.Size());
  AudioEntry a2;
  a2.version = 2;
  a2.channels32 = 6;
  a2.bitsPerChannel = 24;
  ZrByteWriter wa2;
  WriteAudioEntryFields(wa2, a2);
  ASSERT_EQ(64u, wa2.Size());
  const Bytes ab = Of(wa2);
  // The second pass drops the last byte of the version 2 extension. The entry must still be read,
  // but complete has to be false, because the position of the children is then unknown.
  for (size_t n : {ab.size(), ab.size() - 1}) {
    ZrByteReader ra(ab.data(), n);
    AudioEntry back;
    bool complete = false;
    ASSERT_TRUE(ReadAudioEntry(ra, &back, &complete));
    EXPECT_EQ(n == ab.size(), complete);
    if (complete) {
      EXPECT_EQ(6u, back.channels32);
      EXPECT_EQ(24u, back.bitsPerChannel);
    }
  }

  const uint8_t sps[] = {0x67, 0x64, 0x00, 0x28, 0xAC};
  const uint8_t pps[] = {0x68, 0xEE, 0x3C, 0x80};
  AvcCBox c;
  c.profile = 100;
  c.compat = 0;
  c.level = 40;
  c.lengthSizeMinusOne = 3;
  ASSERT_TRUE(c.sps.Push({sps, sizeof sps}) && c.pps.Push({pps, sizeof pps}));
  ZrByteWriter wc;
  // The expected 28 bytes are 8 of header, 6 fixed, 2 + 5 for the SPS, 1 for the PPS count and 2 +
  // 4 for the PPS. 0xFF is six reserved one bits over the length size field 3, 0xE1 three reserved
  // one bits over an SPS count of 1.
  WriteAvcC(wc, c);
  const Bytes cb = Of(wc);
  const Bytes expect = {0,    0,    0,    28,   'a',  'v',  'c',  'C',  1,    100,
                        0,    40,   0xFF, 0xE1, 0,    5,    0x67, 0x64, 0x00, 0x28,
                        0xAC, 1,    0,    4,    0x68, 0xEE, 0x3C, 0x80};
  EXPECT_EQ(expect, cb);
  ZrByteReader rc = Payload(cb, "avcC");
  AvcCBox cback;
  ASSERT_TRUE(ReadAvcC(rc, &cback));
  EXPECT_EQ(100, cback.profile);
  EXPECT_EQ(40, cback.level);
  EXPECT_EQ(3, cback.lengthSizeMinusOne);
  ASSERT_EQ(1u, cback.sps.Size());
  ASSERT_EQ(1u, cback.pps.Size());
  EXPECT_EQ(0, memcmp(sps, cback.sps[0].data, sizeof sps));
  EXPECT_EQ(0, memcmp(pps, cback.pps[0].data, sizeof pps));
  // Cut inside the PPS: the SPS read before the damage is kept.
  ZrByteReader cutc(cb.data() + 8, cb.size() - 10);
  AvcCBox partial;
  ASSERT_TRUE(ReadAvcC(cutc, &partial));
  EXPECT_EQ(1u, partial.sps.Size());
  EXPECT_EQ(0u, partial.pps.Size());

  const uint8_t vps[] = {0x40, 0x01, 0x0C};
  HvcCBox h;
  h.profileByte = 1;
  h.level = 120;
  h.chroma = 1;
  h.bitDepthLumaMinus8 = 2;
  h.temporalLayers = 1;
  h.temporalIdNested = 1;
  ASSERT_TRUE(h.vps.Push({vps, sizeof vps}) && h.sps.Push({sps, sizeof sps}) &&
              h.pps.Push({pps, sizeof pps}));
  ZrByteWriter wh;
  // The 5 bytes of each array are its type byte, a 16-bit set count and a 16-bit set length, so
  // the whole box is 8 + 23 + 15 + 3 + 5 + 4 = 58 bytes. The SPS and PPS are the H.264 ones from
  // above, since only sizes and bytes are compared.
  WriteHvcC(wh, h);
  // 23 fixed bytes, then three arrays of one set each.
  EXPECT_EQ(8u + 23u + 3u * 5u + sizeof vps + sizeof sps + sizeof pps, wh.Size());
  const Bytes hb = Of(wh);
  ZrByteReader rh = Payload(hb, "hvcC");
  HvcCBox hback;
  ASSERT_TRUE(ReadHvcC(rh, &hback));
  EXPECT_EQ(1, hback.profileByte);
  EXPECT_EQ(120, hback.level);
  EXPECT_EQ(2, hback.bitDepthLumaMinus8);
  EXPECT_EQ(1, hback.temporalIdNested);
  // Not set above, so this is the default: NAL lengths of 4 bytes.
  EXPECT_EQ(3, hback.lengthSizeMinusOne);
  ASSERT_EQ(1u, hback.vps.Size());
  ASSERT_EQ(1u, hback.sps.Size());
  ASSERT_EQ(1u, hback.pps.Size());
  EXPECT_EQ(0, memcmp(vps, hback.vps[0].data, sizeof vps));

  const uint8_t asc[] = {0x12, 0x10};
  EsdsBox e;
  e.objectType = 0x40;
  e.bufferSize = 600;
  e.maxBitrate = 128000;
  e.avgBitrate = 96000;
  e.dsi = asc;
  e.dsiSize = sizeof asc;
  ZrByteWriter we;
  // Each descriptor header is written as a tag and a 4-byte length, hence the 5 in every term of
  // the sum.
  WriteEsds(we, e);
  // header 12; ES 5 + 3; DecoderConfig 5 + 13; info 5 + 2; SL 5 + 1.
  EXPECT_EQ(12u + 8u + 18u + 7u + 6u, we.Size());
  const Bytes eb = Of(we);
  ZrByteReader re = Payload(eb, "esds");
  EsdsBox eback;
  ASSERT_TRUE(ReadEsds(re, &eback));
  EXPECT_EQ(0x40, eback.objectType);
  EXPECT_EQ(600u, eback.bufferSize);
  EXPECT_EQ(128000u, eback.maxBitrate);
  EXPECT_EQ(96000u, eback.avgBitrate);
  ASSERT_EQ(sizeof asc, eback.dsiSize);
  EXPECT_EQ(0, memcmp(asc, eback.dsi, sizeof asc));
  // A one-byte length form (as other writers have it) reads the same.
  const Bytes shortForm = {0, 0, 0, 0,                         // version, flags
                           3, 25, 0, 0, 0,                     // ES: id, flags
                           4, 17, 0x40, 0x15, 0, 2, 0x58,      // config: type, stream, buffer
                           0, 1, 0xF4, 0, 0, 1, 0x77, 0,       // maximum, average
                           5, 2, 0x12, 0x10,                   // decoder-specific info
                           6, 1, 2};                           // SL
  // These bytes start at version and flags, without a box header. The lengths nest: the config's
  // 17 is 13 fixed bytes plus 2 + 2 for the info, and the ES's 25 is 3 fixed plus 2 + 17 for the
  // config and 2 + 1 for the SL.
  ZrByteReader rs(shortForm.data(), shortForm.size());
  EsdsBox sback;
  ASSERT_TRUE(ReadEsds(rs, &sback));
  EXPECT_EQ(600u, sback.bufferSize);
  EXPECT_EQ(128000u, sback.maxBitrate);
  ASSERT_EQ(2u, sback.dsiSize);
}

// One sample as the writer hands it over and as a reader must give it back.
struct Sample {
  uint32_t duration, size;
  bool sync;
  // Composition offset, 64 bits and signed so that it holds both the unsigned 32-bit values of
  // ctts version 0 and the negative ones of version 1.
  int64_t offset;
};

// Every sample of a table that was read: durations from stts, offsets from
// ctts, sync flags from stss, sizes from stsz, and the chunk of each from
// stsc (its offset from stco or co64).
struct Expanded {
  std::vector<Sample> samples;
  // One entry per sample: the file offset of the chunk that holds it, not the chunk's number.
  std::vector<uint64_t> chunkOfSample;
};

// Expands the run-length tables independently of the reader's own lookups. The stts runs go first
// because they fix the number of samples; the later steps only fill in entries that exist. Without
// a stss every sample is sync, without a ctts every offset is 0, and those are the starting
// values.
Expanded Expand(const SampleTable& t) {
  Expanded x;
  for (uint32_t e = 0; e < t.stts.Count(); ++e)
    for (uint32_t k = 0; k < t.stts.Get(e, 0); ++k) x.samples.push_back({t.stts.Get(e, 1), 0, true, 0});
  // i runs on across the ctts runs, so each run continues at the sample where the one before
  // ended.
  size_t i = 0;
  for (uint32_t e = 0; t.ctts.Present() && e < t.ctts.Count(); ++e)
    for (uint32_t k = 0; k < t.ctts.Get(e, 0) && i < x.samples.size(); ++k, ++i) {
      uint32_t v = t.ctts.Get(e, 1);
      // The same 32 bits mean different things by version: 0xFFFFF1F0 is -3600 in version 1 and a
      // large positive offset in version 0.
      x.samples[i].offset = t.cttsVersion ? (int64_t)(int32_t)v : (int64_t)v;
    }
  if (t.stss.Present()) {
    // Once a stss exists, only the samples it lists are sync. Its sample numbers start at 1, hence
    // the - 1 below.
    for (Sample& s : x.samples) s.sync = false;
    for (uint32_t e = 0; e < t.stss.Count(); ++e)
      if (t.stss.Get(e) >= 1 && t.stss.Get(e) <= x.samples.size()) x.samples[t.stss.Get(e) - 1].sync = true;
  }
  for (uint32_t k = 0; k < t.samples && k < x.samples.size(); ++k) x.samples[k].size = t.SampleSize(k);
  for (uint32_t e = 0; e < t.stsc.Count(); ++e) {
    const uint32_t first = t.stsc.Get(e, 0), per = t.stsc.Get(e, 1);
    // A stsc run lasts until the first chunk of the next one, the last run through the final
    // chunk. Chunk numbers start at 1: with 3 chunks and runs (1, 25) and (3, 10), chunks 1 and 2
    // hold 25 samples each and chunk 3 holds 10.
    const uint32_t next = e + 1 < t.stsc.Count() ? t.stsc.Get(e + 1, 0) : t.chunks.Count() + 1;
    for (uint32_t c = first; c < next; ++c)
      for (uint32_t k = 0; k < per; ++k) x.chunkOfSample.push_back(t.ChunkOffset(c - 1));
  }
  return x;
}

// The table's boxes as the writer writes them, read back as the reader
// reads them.
void WriteAndRead(const SampleTable& in, Bytes* keep, SampleTable* out) {
  ZrByteWriter w;
  WriteStts(w, in);
  WriteCtts(w, in);
  WriteStss(w, in);
  WriteStsz(w, in);
  WriteStsc(w, in);
  WriteChunkOffsets(w, in);
  ASSERT_TRUE(w.Ok());
  *keep = Of(w);
  // The readers work on the caller's buffer, not on a local one, so the bytes are still there when
  // this function returns.
  ZrByteReader all(keep->data(), keep->size());
  while (all.Remaining() >= 8) {
    uint32_t size, type;
    // A box's size counts its own 8 header bytes; checking size >= 8 first keeps size - 8 below
    // from wrapping.
    ASSERT_TRUE(all.ReadU32BE(&size) && all.ReadFourCC(&type) && size >= 8);
    ZrByteReader body;
    ASSERT_TRUE(all.ReadChild(size - 8, &body));
    switch (type) {
      case ZrFourCC("stts"): ASSERT_TRUE(ReadStts(body, out)); break;
      case ZrFourCC("ctts"): ASSERT_TRUE(ReadCtts(body, out)); break;
      case ZrFourCC("stss"): ASSERT_TRUE(ReadStss(body, out)); break;
      case ZrFourCC("stsz"): ASSERT_TRUE(ReadStsz(body, out)); break;
      case ZrFourCC("stsc"): ASSERT_TRUE(ReadStsc(body, out)); break;
      case ZrFourCC("stco"): ASSERT_TRUE(ReadChunkOffsets(body, false, out)); break;
      case ZrFourCC("co64"): ASSERT_TRUE(ReadChunkOffsets(body, true, out)); break;
      default: FAIL() << "unexpected box " << type;
    }
  }
}

// Fills the table in the order it needs: BeginChunkRoom before the samples of each chunk,
// AddSampleRoom per sample, FinishStsc once at the end. Then it checks which optional tables came
// into being and compares every sample after a write and a read.
TEST(Mp4BoxDefs, SampleTableFilledAsTheWriterDoesReadsBackSampleForSample) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    uint32_t perChunk;
    uint64_t firstChunkAt;
    // The boxes the writer's rules give: ctts, stss, a size table, co64.
    bool ctts, stss, sizes, co64;
  };
  auto video = [](bool bframes, bool negative) {
    std::vector<Sample> v;
    for (uint32_t i = 0; i < 60; ++i) {
      int64_t off = 0;
      // In decode order the offsets repeat 3600, 7200, 0; with negative set they become 0, 3600,
      // -3600, which needs the signed form of ctts.
      if (bframes) off = i % 3 == 1 ? 2 * 3600 : i % 3 == 2 ? 0 : 3600;
      if (negative) off -= 3600;
      // The short last sample forces a second stts run, the growing sizes rule out one common
      // size, and samples 0, 25 and 50 are the sync ones.
      v.push_back({i == 59 ? 1800u : 3600u, 1000 + i * 7, i % 25 == 0, off});
    }
    return v;
  };
  std::vector<Sample> audio(100, Sample{160, 160, true, 0});
  // All sizes are equal here, yet a size table is expected: a common size of 0 in stsz is the mark
  // that a table follows.
  std::vector<Sample> empty = {{1024, 0, true, 0}, {1024, 0, true, 0}};
  std::vector<Sample> late = video(false, false);
  late[40].offset = 3600;  // the first offset comes late: the samples before get 0
  const Case cases[] = {
      {"g711: one size, every sample sync", audio, 50, 48, false, false, false, false},
      {"h264 without b-frames", video(false, false), 25, 48, false, true, true, false},
      {"h264 with b-frames", video(true, false), 25, 48, true, true, true, false},
      {"negative offsets", video(true, true), 25, 48, true, true, true, false},
      {"an offset that comes late", late, 7, 48, true, true, true, false},
      {"samples of no bytes", empty, 1, 48, false, false, true, false},
      {"past 4 GiB", video(false, false), 10, 0xFFFF0000ull, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleTable t;
    uint64_t at = c.firstChunkAt;
    std::vector<uint64_t> chunkOf;
    for (size_t i = 0; i < c.samples.size(); ++i) {
      if (i % c.perChunk == 0) {
        ASSERT_TRUE(t.BeginChunkRoom(at));
        // Chunk starts are made-up positions 40000 apart. In the case past 4 GiB the first two
        // still fit 32 bits (0xFFFF0000 + 40000) and the third does not, so the change to co64
        // comes with offsets already stored.
        at += 40000;
      }
      // at has already moved on to the next chunk, so the current one starts 40000 before it.
      chunkOf.push_back(at - 40000);
      const Sample& s = c.samples[i];
      ASSERT_TRUE(t.AddSampleRoom(s.duration, s.size, s.sync, s.offset));
    }
    // Must come before the boxes are written: the last chunk is often shorter than the others (60
    // samples at 25 per chunk leave 10), and its count is known only now.
    ASSERT_TRUE(t.FinishStsc());
    EXPECT_EQ(c.ctts, t.ctts.Present());
    EXPECT_EQ(c.stss, t.stss.Present());
    EXPECT_EQ(c.sizes, t.sizes.Present());
    EXPECT_EQ(c.co64, t.Co64());

    // Declared before back, so the bytes outlive the table that was read from them.
    Bytes bytes;
    SampleTable back;
    WriteAndRead(t, &bytes, &back);
    EXPECT_EQ(c.samples.size(), back.samples);
    EXPECT_EQ(t.stts.Count(), back.stts.Count());
    const Expanded x = Expand(back);
    // Both lengths must match before the loop indexes the vectors.
    ASSERT_EQ(c.samples.size(), x.samples.size());
    ASSERT_EQ(c.samples.size(), x.chunkOfSample.size());
    for (size_t i = 0; i < c.samples.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(c.samples[i].duration, x.samples[i].duration);
      EXPECT_EQ(c.samples[i].size, x.samples[i].size);
      EXPECT_EQ(c.samples[i].sync, x.samples[i].sync);
      EXPECT_EQ(c.samples[i].offset, x.samples[i].offset);
      EXPECT_EQ(chunkOf[i], x.chunkOfSample[i]);
    }
    uint64_t total = 0;
    for (const Sample& s : c.samples) total += s.duration;
    EXPECT_EQ(total, t.duration);
  }
}

// The second chunk is the one that brings in a non-sync sample, an offset and a second size, so
// dropping it has to undo counts in tables that did not exist while the first chunk was filled.
TEST(Mp4BoxDefs, DroppingTheLastChunkLeavesTheTableOfTheChunksBefore) {
  SampleTable t;
  ASSERT_TRUE(t.BeginChunkRoom(100));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.AddSampleRoom(10, 50, true, 0));
  ASSERT_TRUE(t.BeginChunkRoom(400));
  ASSERT_TRUE(t.AddSampleRoom(20, 60, false, 5));
  ASSERT_TRUE(t.AddSampleRoom(20, 60, true, 0));
  t.DropLastChunk();
  EXPECT_EQ(3u, t.samples);
  // Three samples of 10; the 2 * 20 of the dropped chunk are taken off again.
  EXPECT_EQ(30u, t.duration);
  EXPECT_EQ(1u, t.chunks.Count());
  EXPECT_EQ(1u, t.stts.Count());
  EXPECT_EQ(3u, t.stss.Count());  // the sync samples before stay sync
  // The table stays after the drop, holding one run of offset 0 for the three samples left.
  EXPECT_EQ(1u, t.ctts.Count());
  // Likewise the size table is kept, with 50 listed for each remaining sample.
  EXPECT_EQ(3u, t.sizes.Count());
}

// Entries are 4, 8 or 12 bytes, so 0x40000000 of them come to a multiple of 2^32: a size computed
// in 32 bits would be 0 and seem to fit.
TEST(Mp4BoxDefs, TableCountsTheBytesCannotHoldAreRefused) {
  // Each table box with a count of 0x40000000 and one entry's bytes.
  struct Case {
    const char* type;
    Bytes body;
  } cases[] = {
      {"stts", {0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 40}},
      {"ctts", {0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 40}},
      {"stss", {0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 1}},
      {"stsz", {0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 9}},
      {"stsc", {0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"stco", {0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 8}},
      {"co64", {0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    for (bool oneEntry : {false, true}) {
      Bytes body = c.body;
      // In stsz the common sample size stands between the flags and the count, which moves the
      // count from byte 4 to byte 8.
      const size_t countAt = strcmp(c.type, "stsz") == 0 ? 8 : 4;
      // Turns the count 40 00 00 00 into 00 00 00 01 and leaves the rest alone. The same body must
      // then be accepted, which shows that the count alone caused the refusal.
      if (oneEntry) body[countAt] = 0, body[countAt + 3] = 1;
      ZrByteReader r(body.data(), body.size());
      SampleTable t;
      const uint32_t type = (uint32_t)c.type[0] << 24 | c.type[1] << 16 | c.type[2] << 8 | c.type[3];
      bool ok = false;
      switch (type) {
        case ZrFourCC("stts"): ok = ReadStts(r, &t); break;
        case ZrFourCC("ctts"): ok = ReadCtts(r, &t); break;
        case ZrFourCC("stss"): ok = ReadStss(r, &t); break;
        case ZrFourCC("stsz"): ok = ReadStsz(r, &t); break;
        case ZrFourCC("stsc"): ok = ReadStsc(r, &t); break;
        case ZrFourCC("stco"): ok = ReadChunkOffsets(r, false, &t); break;
        case ZrFourCC("co64"): ok = ReadChunkOffsets(r, true, &t); break;
      }
      EXPECT_EQ(oneEntry, ok);
    }
  }
}

// The major brand is listed among the compatible ones by hand. The 24 bytes are 8 of header, the
// major brand, a minor version left at 0 and two brands of 4 bytes, kept in the order they were
// pushed.
TEST(Mp4BoxDefs, FtypKeepsItsBrands) {
  FtypBox f;
  f.major = ZrFourCC("mp42");
  ASSERT_TRUE(f.compatible.Push(ZrFourCC("mp42")) && f.compatible.Push(ZrFourCC("isom")));
  ZrByteWriter w;
  WriteFtyp(w, f);
  const Bytes b = Of(w);
  const Bytes expect = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'p', '4', '2',
                        0, 0, 0, 0,  'm', 'p', '4', '2', 'i', 's', 'o', 'm'};
  EXPECT_EQ(expect, b);
  ZrByteReader r = Payload(b, "ftyp");
  FtypBox back;
  ASSERT_TRUE(ReadFtyp(r, &back));
  EXPECT_EQ(ZrFourCC("mp42"), back.major);
  ASSERT_EQ(2u, back.compatible.Size());
  EXPECT_EQ(ZrFourCC("isom"), back.compatible[1]);
}

}  // namespace
