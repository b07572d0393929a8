// The fragment boxes: each written and read back through its one
// definition, laid out as the format has it (fixed bytes), and refused when
// short or when a count cannot be backed by bytes.
#include <vector>

#include "box_fragment.h"
#include "box_test_util.h"
#include "gtest/gtest.h"

using namespace zrmp4;

namespace {

using boxtest::Bytes;
using boxtest::Of;
using boxtest::Payload;

// The payload sizes follow from the flags: 4 bytes of version and flags and 4 of track id, then 8
// for a base data offset and 4 for each other field. All five together make 8 + 8 + 4 * 4 = 32.
// kTfhdDefaultBaseIsMoof is a bare flag and adds nothing.
TEST(Mp4FragmentBoxes, TfhdRoundTripsEveryOptionalField) {
  struct Case {
    uint32_t flags;
    size_t payload;  // bytes after the header
  } cases[] = {
      {kTfhdDefaultBaseIsMoof, 8},
      {kTfhdBaseDataOffset, 16},
      {kTfhdDescriptionIndex | kTfhdDefaultDuration, 16},
      {kTfhdDefaultSize | kTfhdDefaultFlags | kTfhdDefaultBaseIsMoof, 16},
      {kTfhdBaseDataOffset | kTfhdDescriptionIndex | kTfhdDefaultDuration | kTfhdDefaultSize |
           kTfhdDefaultFlags,
       32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    TfhdBox box;
    // The fields below are set whatever the flags say, so a value that the flags do not announce
    // must get lost on the way and read back as 0.
    box.flags = c.flags;
    box.trackId = 7;
    // Wider than 32 bits, so that a base offset written or read as 32 bits would show.
    box.baseDataOffset = 0x123456789ull;
    box.descriptionIndex = 2;
    box.duration = 3600;
    box.size = 1500;
    box.sampleFlags = kSampleDependsOnOthers | kSampleNonSync;
    ZrByteWriter w;
    WriteTfhd(w, box);
    Bytes b = Of(w);
    ASSERT_EQ(8 + c.payload, b.size());
    ZrByteReader r = Payload(b, "tfhd");
    TfhdBox back;
    ASSERT_TRUE(ReadTfhd(r, &back));
    // Nothing may be left over: a field written but skipped by the reader would still be here.
    EXPECT_EQ(0u, r.Remaining());
    EXPECT_EQ(box.flags, back.flags);
    EXPECT_EQ(7u, back.trackId);
    EXPECT_EQ(c.flags & kTfhdBaseDataOffset ? box.baseDataOffset : 0, back.baseDataOffset);
    EXPECT_EQ(c.flags & kTfhdDescriptionIndex ? 2u : 0u, back.descriptionIndex);
    EXPECT_EQ(c.flags & kTfhdDefaultDuration ? 3600u : 0u, back.duration);
    EXPECT_EQ(c.flags & kTfhdDefaultSize ? 1500u : 0u, back.size);
    EXPECT_EQ(c.flags & kTfhdDefaultFlags ? box.sampleFlags : 0u, back.sampleFlags);
    // One byte short of what the flags announce is refused.
    ZrByteReader shortBody(b.data() + 8, b.size() - 9);
    // b.size() - 9 is the box without its 8-byte header and its last byte: 7 of the 8 payload
    // bytes in the first case.
    EXPECT_FALSE(ReadTfhd(shortBody, &back));
  }
}

TEST(Mp4FragmentBoxes, TrunRoundTripsEachSampleFieldCombination) {
  const uint32_t flagSets[] = {
      kTrunDataOffset | kTrunSize,
      kTrunDataOffset | kTrunFirstSampleFlags | kTrunDuration | kTrunSize,
      kTrunDuration | kTrunSize | kTrunFlags | kTrunCompositionOffset,
      kTrunDataOffset | kTrunDuration | kTrunSize | kTrunFlags | kTrunCompositionOffset,
  };
  // The version decides how composition offsets are read: unsigned in version 0, signed in version
  // 1. That is why the samples below get offsets 0, 40, 80 in the one and 0, -40, -80 in the
  // other.
  for (uint8_t version : {0, 1}) {
    for (uint32_t flags : flagSets) {
      SCOPED_TRACE(flags);
      TrunBox box;
      box.version = version;
      box.flags = flags;
      box.dataOffset = 1234;
      box.firstSampleFlags = kSampleDependsOnNothing;
      for (uint32_t i = 0; i < 3; ++i) {
        TrunSample s;
        s.duration = 1000 + i;
        // Each sample differs from its neighbours (50000, 49999, 49998), so entries read in a
        // wrong order or with a wrong stride cannot pass.
        s.size = 50000 - i;
        s.flags = i ? kSampleDependsOnOthers | kSampleNonSync : kSampleDependsOnNothing;
        s.compositionOffset = version ? -(int32_t)i * 40 : (int32_t)i * 40;
        ASSERT_TRUE(box.samples.Push(s));
      }
      ZrByteWriter w;
      // The result is the position of the data offset field: 8 of header, 4 of version and flags
      // and 4 of sample count put it at 16. Without that field the answer is npos.
      size_t at = WriteTrun(w, box);
      Bytes b = Of(w);
      // For the second flag set the head is 8 + 8 + 4 + 4 = 24 and an entry has duration and size,
      // 8 bytes, so the box has 24 + 3 * 8 = 48.
      size_t head = 8 + 8 + (flags & kTrunDataOffset ? 4 : 0) + (flags & kTrunFirstSampleFlags ? 4 : 0);
      ASSERT_EQ(head + 3 * TrunEntrySize(flags), b.size());
      EXPECT_EQ(flags & kTrunDataOffset ? 16u : ZrByteReader::npos, at);
      ZrByteReader r = Payload(b, "trun");
      TrunBox back;
      ASSERT_TRUE(ReadTrun(r, &back));
      EXPECT_EQ(version, back.version);
      EXPECT_EQ(flags, back.flags);
      EXPECT_EQ(flags & kTrunDataOffset ? 1234 : 0, back.dataOffset);
      EXPECT_EQ(flags & kTrunFirstSampleFlags ? kSampleDependsOnNothing : 0u, back.firstSampleFlags);
      ASSERT_EQ(3u, back.samples.Size());
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(flags & kTrunDuration ? box.samples[i].duration : 0u, back.samples[i].duration);
        EXPECT_EQ(flags & kTrunSize ? box.samples[i].size : 0u, back.samples[i].size);
        EXPECT_EQ(flags & kTrunFlags ? box.samples[i].flags : 0u, back.samples[i].flags);
        EXPECT_EQ(flags & kTrunCompositionOffset ? box.samples[i].compositionOffset : 0,
                  back.samples[i].compositionOffset);
      }
    }
  }
}

TEST(Mp4FragmentBoxes, FixedBoxesRoundTripAndHaveTheirLayout) {
  // trex: version/flags, track id, description index, duration, size, flags.
  TrexBox trex{2, 1, 3600, 0, kSampleDependsOnOthers | kSampleNonSync};
  ZrByteWriter w;
  WriteTrex(w, trex);
  // Numbers are big-endian: 3600 is 0x0E10. The last four bytes join the two sample flags, 01 for
  // depending on others and 01 for non-sync.
  const Bytes trexBytes = {0, 0, 0, 32, 't', 'r', 'e', 'x', 0, 0, 0, 0, 0, 0, 0, 2,
                           0, 0, 0, 1,  0,   0,   0x0E, 0x10, 0, 0, 0, 0, 0x01, 0x01, 0, 0};
  EXPECT_EQ(trexBytes, Of(w));
  // Kept in a named object so that the bytes outlive the reader that walks them.
  const Bytes trexOut = Of(w);
  ZrByteReader r = Payload(trexOut, "trex");
  TrexBox trexBack;
  ASSERT_TRUE(ReadTrex(r, &trexBack));
  EXPECT_EQ(2u, trexBack.trackId);
  EXPECT_EQ(3600u, trexBack.duration);
  EXPECT_EQ(trex.flags, trexBack.flags);

  // tfdt: version 1 has a 64-bit time, version 0 a 32-bit one.
  for (uint8_t version : {0, 1}) {
    // The version 1 time is 0x100000005; cut to 32 bits it would read back as 5 and fail.
    TfdtBox tfdt{version, version ? 0x100000000ull + 5 : 5};
    ZrByteWriter t;
    WriteTfdt(t, tfdt);
    // 8 of header, 4 of version and flags, then 8 or 4 of time.
    EXPECT_EQ(version ? 20u : 16u, t.Size());
    const Bytes tfdtOut = Of(t);
    ZrByteReader tr = Payload(tfdtOut, "tfdt");
    TfdtBox back;
    ASSERT_TRUE(ReadTfdt(tr, &back));
    EXPECT_EQ(tfdt.baseMediaDecodeTime, back.baseMediaDecodeTime);
  }

  MfhdBox mfhd{42};
  ZrByteWriter m;
  WriteMfhd(m, mfhd);
  const Bytes mfhdBytes = {0, 0, 0, 16, 'm', 'f', 'h', 'd', 0, 0, 0, 0, 0, 0, 0, 42};
  EXPECT_EQ(mfhdBytes, Of(m));

  MehdBox mehd{1, 90000};
  ZrByteWriter e;
  WriteMehd(e, mehd);
  const Bytes mehdOut = Of(e);
  ZrByteReader er = Payload(mehdOut, "mehd");
  MehdBox mehdBack;
  ASSERT_TRUE(ReadMehd(er, &mehdBack));
  EXPECT_EQ(90000u, mehdBack.fragmentDuration);
}

// Two bounds guard the sample count: the bytes that are left, and the caller's limit for entries
// that take no bytes.
TEST(Mp4FragmentBoxes, TrunCountBeyondItsBytesIsRefusedBeforeAnyRoomIsMade) {
  // version 0, flags size only, count 0x40000000, one entry present.
  const Bytes body = {0, 0, 0x02, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 9};
  // The count asks for 0x40000000 entries of 4 bytes, a product of exactly 2^32 that becomes 0 in
  // 32 bits, while 4 bytes are there.
  ZrByteReader r(body.data(), body.size());
  TrunBox box;
  EXPECT_FALSE(ReadTrun(r, &box));
  EXPECT_EQ(0u, box.samples.Size());
  // The same with a count of 1 is read.
  Bytes one = body;
  // The count lies in bytes 4 to 7, high byte first, so these two changes turn 0x40000000 into 1.
  one[4] = 0;
  one[7] = 1;
  ZrByteReader r1(one.data(), one.size());
  ASSERT_TRUE(ReadTrun(r1, &box));
  ASSERT_EQ(1u, box.samples.Size());
  EXPECT_EQ(9u, box.samples[0].size);
  // Samples without fields of their own (all defaults) take no bytes: the
  // caller's bound refuses a count of two thousand million.
  const Bytes defaults = {0, 0, 0, 0, 0x80, 0, 0, 0};
  ZrByteReader rd(defaults.data(), defaults.size());
  // No flag is set, so an entry has 0 bytes and the remaining length cannot refuse 0x80000000 of
  // them; the limit of 1000 does.
  EXPECT_FALSE(ReadTrun(rd, &box, 1000));
  // The box still held the one sample of the read before, so a refused read must also drop what
  // was there.
  EXPECT_EQ(0u, box.samples.Size());
}

// The size of a container is known once its children are written, so each Begin needs its End,
// innermost first: the first End closes traf, the second moof.
TEST(Mp4FragmentBoxes, ContainersNestWithTheirSizes) {
  ZrByteWriter w;
  BoxNest nest(w);
  nest.Begin(ZrFourCC("moof"));
  WriteMfhd(w, MfhdBox{1});
  nest.Begin(ZrFourCC("traf"));
  TfhdBox tfhd;
  tfhd.flags = kTfhdDefaultBaseIsMoof;
  tfhd.trackId = 1;
  WriteTfhd(w, tfhd);
  nest.End();
  nest.End();
  Bytes b = Of(w);
  // The moof header, mfhd, the traf header and tfhd, in that order.
  ASSERT_EQ(8u + 16u + 8u + 16u, b.size());
  // Byte 3 is the low byte of the big-endian size, enough for 48.
  EXPECT_EQ(b.size(), (size_t)b[3]);
  // traf starts after the moof header and mfhd, at 8 + 16 = 24, and its type follows the 4 size
  // bytes. Byte 27 is the low byte of that size: 8 + 16 = 24, which happens to equal the position.
  EXPECT_EQ(0, memcmp(b.data() + 24 + 4, "traf", 4));
  EXPECT_EQ(24, b[27]);
  EXPECT_TRUE(IsFragmentIndexBox(ZrFourCC("sidx")));
  EXPECT_TRUE(IsFragmentIndexBox(ZrFourCC("mfra")));
  EXPECT_FALSE(IsFragmentIndexBox(ZrFourCC("moof")));
}

}  // namespace
