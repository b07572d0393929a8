// Round trips with the MP4 writer: every packet that went in comes back from
// the MP4 reader, in order, with its bytes, its kind and its time.
#include <gtest/gtest.h>

#include "mp4_file_w.h"
#include "mp4_test_util.h"
#include "packet_util.h"

using namespace zrtest;

namespace {

// One packet as the test hands it to the writer. `ms` is an offset from the start of the
// recording, and `key` has no effect on audio.
struct In {
  bool video;
  bool key;
  int64_t ms;
  Bytes payload;
};

// The caller releases the packet. Audio is marked G.711 A-law whatever `codec` says.
CPacket* Build(const In& k, uint8_t codec) {
  PacketFields f;
  f.type = !k.video ? ZR_FRAME_AUDIO : k.key ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO;
  f.codec = k.video ? codec : (uint8_t)ZR_CODEC_G711A;
  f.width = 160;
  f.height = 120;
  // The date itself is not compared: the reader's times are measured from its own time base, so
  // just the offset `ms` has to survive.
  f.time = CZrTime(ZrPackTime(2024, 1, 1, 0, 0, 0), 0);
  f.time.Add(k.ms);
  f.ts = k.ms;
  return NewPacket(f, k.payload);
}

TEST(Mp4RoundTripTest, EveryPacketComesBackInOrderWithItsBytes) {
  UseUtc();
  struct Case {
    const char* name;
    uint8_t codec;
    // Payloads are compared byte for byte, so the start-code widths must come back too.
    std::vector<std::pair<int, Bytes>> keyUnits;  // start-code width, unit
  } cases[] = {
      {"H.264", ZR_CODEC_H264, {{4, kSps160}, {4, kPps264}, {4, Nal(0x65, 300)}}},
      {"H.265", ZR_CODEC_H265, {{4, kVps265}, {4, kSps265}, {4, kPps265}, {4, Nal265(19, 300)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Two seconds: 25 pictures a second, a key picture every 10, A-law
    // audio in 20 ms packets, handed over in time order.
    std::vector<In> in;
    // Gives 50 pictures and 100 audio packets; the key pictures fall at 0, 400, 800, 1200 and 1600
    // ms.
    for (int ms = 0, frame = 0, audio = 0; ms < 2000; ms += 20) {
      if (ms % 40 == 0) {
        In v{true, frame % 10 == 0, ms, {}};
        Bytes slice = c.codec == ZR_CODEC_H265 ? Nal265(1, 120) : Nal(0x41, 120);
        // Numbers the picture behind its header, so that swapped pictures differ; the high bit
        // keeps the byte from being zero.
        slice[3] = (uint8_t)(0x80 | frame);
        v.payload = v.key ? AnnexB(c.keyUnits) : AnnexB({{4, slice}});
        in.push_back(v);
        ++frame;
      }
      In a{false, false, ms, Filler(160, (uint8_t)audio++)};
      in.push_back(a);
    }
    std::string path = dir.File("rt.mp4");
    CZrMP4FileW* w = new CZrMP4FileW();
    ASSERT_EQ(w->Open(path.c_str(), 0, 0, 1), 0);
    for (const In& k : in) {
      CPacket* p = Build(k, c.codec);
      ASSERT_EQ(w->WriteFrame(p), 0);
      p->Release();
    }
    ASSERT_EQ(w->Close(), 0);
    w->Release();

    Mp4Reader r;
    ASSERT_EQ(r.OpenDirect(path), 0);
    ASSERT_EQ(r.IndexDirect(), 0);
    std::vector<Got> got = r.ReadAll();
    ASSERT_EQ(got.size(), in.size());
    // Per kind the same sequence; merged by time.
    size_t vi = 0, ai = 0;
    std::vector<const In*> videoIn, audioIn;
    // The pointers lead into `in`, which must not change from here on.
    for (const In& k : in) (k.video ? videoIn : audioIn).push_back(&k);
    for (size_t i = 0; i < got.size(); ++i) {
      const Got& g = got[i];
      if (i > 0) {
        // Equal times are allowed, since every picture shares its time with an audio packet.
        EXPECT_GE(g.ms, got[i - 1].ms) << i;
      }
      // Each kind has its own counter, so the order of a picture and an audio packet at the same
      // time does not matter.
      const In* k = g.type == ZR_FRAME_AUDIO ? audioIn[ai++] : videoIn[vi++];
      EXPECT_EQ(g.type, k->video ? (k->key ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO) : ZR_FRAME_AUDIO) << i;
      EXPECT_EQ(g.ms, k->ms) << i;
      EXPECT_EQ(g.payload, k->payload) << i;
      if (k->video) {
        EXPECT_EQ(g.codec, c.codec);
        EXPECT_EQ(g.width, 160);
        EXPECT_EQ(g.height, 120);
        // Build sets no rate; 25 fits pictures 40 ms apart.
        EXPECT_EQ(g.fps, 25.0f);
      } else {
        EXPECT_EQ(g.codec, ZR_CODEC_G711A);
        EXPECT_EQ(g.freq, 8000);
        EXPECT_EQ(g.channels, 1);
      }
    }
    EXPECT_EQ(vi, videoIn.size());
    EXPECT_EQ(ai, audioIn.size());
  }
}

}  // namespace
