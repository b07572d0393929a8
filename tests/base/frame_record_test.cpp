// The table of frame records: every type of both families against its
// layout, the head parser, the payload bounds, and the packet accessors that
// read heads through the table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "packet.h"
#include "zr_frame_record.h"

namespace {

struct Row {
  uint8_t type;
  uint8_t family;
  uint8_t head;
  uint8_t lengthAt;
  uint8_t lengthBytes;
  ZrRecordKind kind;
  bool counted;
  bool indexPoint;
  int frameType;  // what a packet of this record answers to FrameGetType
};

// Written out from the record format, independently of the table.
const Row kRows[] = {
    {0xE0, ZR_RECORD_FAMILY_E, 20, 4, 4, ZR_RECORD_VIDEO, true, false, ZR_FRAME_VIDEO},
    {0xE1, ZR_RECORD_FAMILY_E, 20, 4, 4, ZR_RECORD_VIDEO_KEY, true, true, ZR_FRAME_VIDEO_KEY},
    {0xE2, ZR_RECORD_FAMILY_E, 20, 4, 4, ZR_RECORD_OTHER, false, false, ZR_FRAME_OTHER},
    {0xE3, ZR_RECORD_FAMILY_E, 20, 4, 4, ZR_RECORD_AUDIO, false, false, ZR_FRAME_AUDIO},
    {0xE4, ZR_RECORD_FAMILY_E, 20, 4, 4, ZR_RECORD_OTHER, false, false, ZR_FRAME_OTHER},
    {0xE5, ZR_RECORD_FAMILY_E, 20, 4, 4, ZR_RECORD_OTHER, false, false, ZR_FRAME_OTHER},
    {0xE6, ZR_RECORD_FAMILY_E, 20, 4, 4, ZR_RECORD_OTHER, false, false, ZR_FRAME_OTHER},
    {0xE7, ZR_RECORD_FAMILY_E, 20, 4, 4, ZR_RECORD_OTHER, false, false, ZR_FRAME_OTHER},
    {0xE8, ZR_RECORD_FAMILY_E, 20, 4, 4, ZR_RECORD_OTHER, false, false, ZR_FRAME_OTHER},
    {0xE9, ZR_RECORD_FAMILY_E, 20, 4, 4, ZR_RECORD_VIDEO, true, true, ZR_FRAME_VIDEO},
    {0xEA, ZR_RECORD_FAMILY_E, 20, 4, 4, ZR_RECORD_VIDEO, false, false, ZR_FRAME_VIDEO},
    {0xEB, ZR_RECORD_FAMILY_E, 20, 4, 4, ZR_RECORD_VIDEO_KEY, true, true, ZR_FRAME_VIDEO_KEY},
    {0xF0, ZR_RECORD_FAMILY_F, 8, 6, 2, ZR_RECORD_AUDIO, false, false, ZR_FRAME_AUDIO},
    {0xFA, ZR_RECORD_FAMILY_F, 8, 4, 3, ZR_RECORD_OTHER, false, false, ZR_FRAME_OTHER},
    {0xFB, ZR_RECORD_FAMILY_F, 16, 12, 3, ZR_RECORD_OTHER, false, false, ZR_FRAME_OTHER},
    {0xFC, ZR_RECORD_FAMILY_F, 8, 4, 3, ZR_RECORD_VIDEO, true, false, ZR_FRAME_VIDEO},
    {0xFD, ZR_RECORD_FAMILY_F, 16, 12, 3, ZR_RECORD_VIDEO_KEY, true, true, ZR_FRAME_VIDEO_KEY},
    {0xFE, ZR_RECORD_FAMILY_F, 16, 12, 3, ZR_RECORD_OTHER, false, false, ZR_FRAME_OTHER},
};

// A head of the row's layout whose length field holds length.
std::vector<uint8_t> Head(const Row& r, uint32_t length) {
  std::vector<uint8_t> b(r.head, 0x11);
  b[0] = 0;
  b[1] = 0;
  b[2] = 1;
  b[3] = r.type;
  for (int i = 0; i < r.lengthBytes; ++i) b[r.lengthAt + i] = (uint8_t)(length >> (8 * i));
  return b;
}

TEST(FrameRecord, EveryTypeMatchesItsLayout) {
  size_t known = 0;
  for (const Row& r : kRows) {
    SCOPED_TRACE(::testing::Message() << "type 0x" << std::hex << (int)r.type);
    const ZrRecordLayout* l = ZrRecordLayoutOf(r.type);
    ASSERT_NE(l, nullptr);
    ++known;
    EXPECT_EQ(l->family, r.family);
    EXPECT_EQ(l->headSize, r.head);
    EXPECT_EQ(l->lengthAt, r.lengthAt);
    EXPECT_EQ(l->lengthBytes, r.lengthBytes);
    EXPECT_EQ(l->kind, r.kind);
    EXPECT_EQ(l->counted, r.counted);
    EXPECT_EQ(l->indexPoint, r.indexPoint);
    EXPECT_EQ(ZrRecordFamilyOf(r.type), r.family);

    // A payload of 1000 bytes (or the most the field holds, 160 for 0xF0).
    const uint32_t length = r.lengthBytes == 2 ? 160 : 1000;
    std::vector<uint8_t> head = Head(r, length);
    ZrRecordHead h;
    ASSERT_TRUE(ZrParseRecordHead(head.data(), head.size(), &h));
    EXPECT_EQ(h.type, r.type);
    EXPECT_EQ(h.length, length);
    EXPECT_EQ(h.total, (uint64_t)r.head + length);
    // One byte short of the head is no head.
    EXPECT_FALSE(ZrParseRecordHead(head.data(), head.size() - 1, &h));

    // The packet accessors read the same layout.
    CPacket* p = CPacket::Acquire(r.head + length);
    ASSERT_NE(p, nullptr);
    memcpy(p->FrameGetBuffer(), head.data(), head.size());
    EXPECT_EQ(p->FrameGetHeadSize(), r.head);
    EXPECT_EQ(p->FrameGetLength(), length);
    EXPECT_EQ(p->FrameGetSize(), r.head + length);
    EXPECT_EQ(p->FrameGetType(), r.frameType);
    EXPECT_EQ(p->FrameIsKey(), r.kind == ZR_RECORD_VIDEO_KEY);
    EXPECT_EQ(p->FrameIsAudio(), r.kind == ZR_RECORD_AUDIO);
    EXPECT_EQ(p->FrameIsVideo(), r.kind == ZR_RECORD_VIDEO || r.kind == ZR_RECORD_VIDEO_KEY);
    p->Release();
  }
  // The table holds these types and no others.
  EXPECT_EQ(known, sizeof kZrRecordLayouts / sizeof kZrRecordLayouts[0]);
  for (uint8_t t : {0x00, 0xDF, 0xEC, 0xEF, 0xF1, 0xF9, 0xFF}) {
    EXPECT_EQ(ZrRecordLayoutOf(t), nullptr) << (int)t;
    std::vector<uint8_t> b = {0, 0, 1, t, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ZrRecordHead h;
    EXPECT_FALSE(ZrParseRecordHead(b.data(), b.size(), &h));
  }
}

TEST(FrameRecord, PayloadBounds) {
  struct Case {
    uint8_t type;
    uint32_t length;
    bool takeable, plain, endCheck;
  } cases[] = {
      {0xE0, 0, true, false, false},  // empty: not an index frame
      {0xE0, 1, true, true, false},
      {0xE1, ZR_PLAIN_RECORD_PAYLOAD, true, true, false},
      {0xE1, ZR_PLAIN_RECORD_PAYLOAD + 1, true, false, true},  // a 4K key frame
      {0xE1, ZR_MAX_RECORD_PAYLOAD, true, false, true},
      {0xE1, ZR_MAX_RECORD_PAYLOAD + 1, false, false, false},
      {0xFD, 0xFFFFFF, true, false, true},  // the largest 24-bit length
      {0xE3, ZR_PLAIN_RECORD_PAYLOAD + 1, true, true, false},  // audio has no 2 MiB bound
      {0xE3, 0x80000000u, false, false, false},  // negative when taken as signed
      {0xF0, 0x7FFF, true, true, false},
      {0xF0, 0x8000, false, false, false},  // negative as a signed 16-bit length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << (int)c.type << " " << c.length);
    const ZrRecordLayout* l = ZrRecordLayoutOf(c.type);
    ASSERT_NE(l, nullptr);
    Row r{c.type, l->family, l->headSize, l->lengthAt, l->lengthBytes, l->kind, l->counted, l->indexPoint, 0};
    std::vector<uint8_t> head = Head(r, c.length);
    ZrRecordHead h;
    ASSERT_TRUE(ZrParseRecordHead(head.data(), head.size(), &h));
    EXPECT_EQ(h.Takeable(), c.takeable);
    EXPECT_EQ(h.PlainLength(), c.plain);
    EXPECT_EQ(h.NeedsEndCheck(), c.endCheck);
  }
}

TEST(FrameRecord, RateAndTimeFields) {
  // Byte 15 of family E: whole frames << 2 plus quarters, three quarters round up.
  EXPECT_EQ(ZrRecordRateE(100), 25u);
  EXPECT_EQ(ZrRecordRateE(103), 26u);
  EXPECT_EQ(ZrRecordRateE(102), 25u);

  std::vector<uint8_t> fd = Head(kRows[16], 10);
  fd[5] = 30;
  fd[8] = 0x44, fd[9] = 0x33, fd[10] = 0x22, fd[11] = 0x11;
  ZrRecordHead h;
  ASSERT_TRUE(ZrParseRecordHead(fd.data(), fd.size(), &h));
  EXPECT_EQ(ZrRecordRate(h, fd.data()), 30u);
  EXPECT_EQ(ZrRecordTime(h, fd.data()), 0x11223344u);

  std::vector<uint8_t> fc = Head(kRows[15], 10);
  ASSERT_TRUE(ZrParseRecordHead(fc.data(), fc.size(), &h));
  EXPECT_EQ(ZrRecordRate(h, fc.data()), 0u);
  EXPECT_EQ(ZrRecordTime(h, fc.data()), 0u);
}

}  // namespace
