// Media description: video part from key frames (profile and level from the
// SPS of an Annex-B payload), audio part from audio packets, copies.
#include "media_desc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Whole SPS units (header included) cut from encoder output; see
// tests/data/make_sps_data.sh.
Bytes LoadSps(const char* name) {
  // An unopenable file gives an empty result rather than a failure here, so callers have to notice
  // it through their own checks.
  Bytes out;
  FILE* f = std::fopen((std::string(ZR_TEST_DATA) + "/sps/" + name).c_str(), "rb");
  if (!f) return out;
  unsigned char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// Joins the parts in order and adds nothing between them, so each test row spells out its own
// start codes and can mix the two lengths.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Annex-B allows a unit to be introduced by either the four-byte or the three-byte start code, and
// the rows below use both.
const Bytes kSc4 = {0, 0, 0, 1};
const Bytes kSc3 = {0, 0, 1};

// Packets are given back with Release, not delete. Holding them this way also returns them when an
// ASSERT leaves the test early.
struct PacketDeleter {
  void operator()(CPacket* p) const { p->Release(); }
};
using PacketPtr = std::unique_ptr<CPacket, PacketDeleter>;

// Builds a packet with room for a family E head plus the payload. Size and rate are the same for
// every packet, so tests vary only the type, the codec and the payload.
PacketPtr Video(int type, uint8_t codec, const Bytes& payload) {
  CPacket* p = CPacket::Acquire((uint32_t)(ZR_HEAD_SIZE_E + payload.size()), 0);
  p->FrameSetType(type);
  p->FrameSetCodec(codec);
  p->FrameSetWidth(1920);
  p->FrameSetHeight(1080);
  p->FrameSetFPS(25.0f);
  p->FrameSetLength((uint32_t)payload.size());
  // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
  if (!payload.empty()) memcpy(p->FrameGetData(), payload.data(), payload.size());
  return PacketPtr(p);
}

// A profile and level of 0 mean that no usable SPS was found in the payload.
struct KeyCase {
  const char* what;
  uint8_t codec;
  Bytes payload;
  int profile, level;
};

// Codec, size and rate come from the packet head, so they are expected even in rows without an
// SPS. Only profile and level depend on the payload, and failing to find them does not make Setup
// fail.
TEST(ZrMediaDesc, VideoPartFromAKeyFrame) {
  const Bytes h264 = LoadSps("h264_1920x1080_high.sps");
  const Bytes h265 = LoadSps("h265_1920x1080_main.sps");
  ASSERT_FALSE(h264.empty());
  ASSERT_FALSE(h265.empty());
  // The first byte gives the unit type. In H.264 it is the low five bits: 0x09 is 9 (AUD), 0x68 is
  // 8 (PPS), 0x65 is 5 (IDR). In H.265 it is the six bits above the lowest: 0x46 gives 35 (AUD),
  // 0x26 gives 19 (IDR).
  const Bytes aud264 = {0x09, 0x10}, pps264 = {0x68, 0xEE, 0x3C, 0x80}, idr = {0x65, 0x88, 0x84, 0x00};
  const Bytes aud265 = {0x46, 0x01, 0x50}, idr265 = {0x26, 0x01, 0xAF, 0x00};
  // Although the profile and level bytes are present, the row expects 0 for both: an SPS that ends
  // too early contributes nothing, not a partial result.
  const Bytes sps264Cut(h264.begin(), h264.begin() + 4);  // profile and level bytes, no size

  // H.264 stores the level times ten, so 40 is level 4.0 and profile 100 is High. H.265 stores it
  // times thirty, so 120 is also level 4.0, and profile 1 is Main.
  const KeyCase cases[] = {
      {"H.264, SPS behind an AUD", ZR_CODEC_H264, Cat({kSc4, aud264, kSc4, h264, kSc4, pps264, kSc3, idr}), 100, 40},
      {"H.264, three-byte start codes", ZR_CODEC_H264, Cat({kSc3, h264, kSc3, idr}), 100, 40},
      {"H.264, SPS as the last unit", ZR_CODEC_H264, Cat({kSc4, aud264, kSc4, h264}), 100, 40},
      {"H.265, SPS behind an AUD", ZR_CODEC_H265, Cat({kSc4, aud265, kSc4, h265, kSc4, idr265}), 1, 120},
      {"H.264, SPS cut short", ZR_CODEC_H264, Cat({kSc4, sps264Cut}), 0, 0},
      {"H.264, no SPS", ZR_CODEC_H264, Cat({kSc4, idr}), 0, 0},
      {"H.264, no start code", ZR_CODEC_H264, h264, 0, 0},
      {"H.264, empty payload", ZR_CODEC_H264, Bytes{}, 0, 0},
      // An H.264 SPS given as H.265 is no SPS there.
      {"H.265 label on H.264 units", ZR_CODEC_H265, Cat({kSc4, h264}), 0, 0},
      {"JPEG picture", ZR_CODEC_JPEG, Bytes{0xFF, 0xD8, 0xFF, 0xD9}, 0, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new description for each row keeps a profile found in one row from showing up in the next.
    CZrMediaDesc* d = CZrMediaDesc::Create(2);
    ASSERT_NE(d, nullptr);
    PacketPtr p = Video(c.codec == ZR_CODEC_JPEG ? ZR_FRAME_JPEG : ZR_FRAME_VIDEO_KEY, c.codec, c.payload);
    EXPECT_EQ(d->Setup(p.get()), 0);
    EXPECT_TRUE(d->HasVideo());
    EXPECT_FALSE(d->HasAudio());
    EXPECT_EQ(d->video.codec, c.codec);
    EXPECT_EQ(d->video.width, 1920);
    EXPECT_EQ(d->video.height, 1080);
    EXPECT_FLOAT_EQ(d->video.fps, 25.0f);
    EXPECT_EQ(d->video.profile, c.profile);
    EXPECT_EQ(d->video.level, c.level);
    CZrMediaDesc::Destroy(d);
  }
}

// One description receives all the refused packets in turn, so the checks at the end show that
// none of them left a video or audio part behind.
TEST(ZrMediaDesc, OtherPacketsSetUpNothing) {
  CZrMediaDesc* d = CZrMediaDesc::Create(2);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->HasVideo());
  EXPECT_FALSE(d->HasAudio());
  EXPECT_EQ(d->Setup(nullptr), -1);
  // A well-formed packet with codec, size and rate in its head is still refused, because it is not
  // a key frame.
  PacketPtr delta = Video(ZR_FRAME_VIDEO, ZR_CODEC_H264, Bytes{0, 0, 1, 0x41, 0x9A});
  EXPECT_EQ(d->Setup(delta.get()), -1);
  // A record that is not a frame: a buffer without a start code.
  PacketPtr junk = Video(ZR_FRAME_VIDEO_KEY, ZR_CODEC_H264, Bytes{});
  // Overwrites the start code and the type byte behind it, so this has to come after Video has
  // filled in the head.
  memset(junk->FrameGetBuffer(), 0xFF, 4);
  EXPECT_EQ(d->Setup(junk.get()), -1);
  EXPECT_FALSE(d->HasVideo());
  EXPECT_FALSE(d->HasAudio());
  CZrMediaDesc::Destroy(d);
  // Destroy has to accept null; there is no result to check, only that the call returns.
  CZrMediaDesc::Destroy(nullptr);
}

// The two parts are set up independently: audio alone leaves video absent, and a later key frame
// adds video without dropping the audio.
TEST(ZrMediaDesc, AudioPartAndCopies) {
  CZrMediaDesc* d = CZrMediaDesc::Create(2);
  ASSERT_NE(d, nullptr);
  // The payload is never filled, since the audio part is taken from the head fields. 160 bytes of
  // G.711 at 8000 Hz, one byte per sample, is 20 ms of sound.
  PacketPtr a(CPacket::Acquire(ZR_HEAD_SIZE_E + 160, 0));
  a->FrameSetType(ZR_FRAME_AUDIO);
  a->FrameSetCodec(ZR_CODEC_G711A);
  a->FrameSetChnNum(1);
  a->FrameSetFreq(8000);
  a->FrameSetBits(16);
  a->FrameSetLength(160);
  EXPECT_EQ(d->Setup(a.get()), 0);
  EXPECT_TRUE(d->HasAudio());
  EXPECT_FALSE(d->HasVideo());
  EXPECT_EQ(d->audio.codec, ZR_CODEC_G711A);
  EXPECT_EQ(d->audio.channels, 1);
  EXPECT_EQ(d->audio.freq, 8000);
  EXPECT_EQ(d->audio.bits, 16);

  PacketPtr k = Video(ZR_FRAME_VIDEO_KEY, ZR_CODEC_H264,
                      Cat({kSc4, LoadSps("h264_1920x1080_high.sps")}));
  ASSERT_EQ(d->Setup(k.get()), 0);

  // Taken once both parts are present, so the copy can be checked for each. Original and copy each
  // need their own Destroy.
  CZrMediaDesc* c = d->Clone();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c, d);
  EXPECT_TRUE(c->HasVideo());
  EXPECT_TRUE(c->HasAudio());
  EXPECT_EQ(c->video.profile, 100);
  EXPECT_EQ(c->audio.freq, 8000);
  // The copy stands on its own.
  CZrMediaDesc::Destroy(d);
  EXPECT_EQ(c->video.width, 1920);
  EXPECT_EQ(c->audio.codec, ZR_CODEC_G711A);

  // A later audio packet sets the part up again.
  a->FrameSetCodec(ZR_CODEC_G711U);
  // The same packet is altered in place, and Setup must replace the old values, here 8000 by
  // 16000, instead of keeping the first ones it saw.
  a->FrameSetFreq(16000);
  EXPECT_EQ(c->Setup(a.get()), 0);
  EXPECT_EQ(c->audio.codec, ZR_CODEC_G711U);
  EXPECT_EQ(c->audio.freq, 16000);
  CZrMediaDesc::Destroy(c);
}

}  // namespace
