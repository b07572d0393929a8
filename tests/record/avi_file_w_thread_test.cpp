// The AVI writer's decoded-audio queue between the codec's thread and the
// writing thread: a codec that delivers on a thread of its own while the
// host writes, rotates and closes segments.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "avi_file_w.h"
#include "avi_test_util.h"

using namespace zrtest;

namespace {

TEST(AviAudioQueue, CodecThreadAgainstWritingThread) {
  TempDir dir;
  CZrAviFileW* w = new CZrAviFileW();
  ASSERT_EQ(0, w->Open((dir / "q.avi").c_str(), 0, 0, 2));
  PacketPtr pcm = MakePacket(Frame{ZR_FRAME_AUDIO, 0, 320, 0, 0, ZR_CODEC_PCM16}, 1);
  std::atomic<bool> stop{false};
  std::thread codec([&] {
    while (!stop) w->OnAudioDecoded(nullptr, MSG_CODEC_OUTPUT, pcm.get(), nullptr);
  });
  for (uint32_t i = 0; i < 2000; ++i) {
    // Key frames of a new width every 100 packets: a new segment each time.
    const uint16_t width = (uint16_t)(320 + 16 * ((i / 100) % 2));
    PacketPtr p = MakePacket(Frame{i % 100 ? ZR_FRAME_VIDEO : ZR_FRAME_VIDEO_KEY, 1000 + 40u * i, 64, width}, i);
    CPacket* raw = p.get();
    ASSERT_EQ(0, w->WriteFrame(raw));
    PacketPtr g726 = MakePacket(Frame{ZR_FRAME_AUDIO, 1000 + 40u * i, 40, 0, 0, ZR_CODEC_G726_32K}, i);
    raw = g726.get();
    ASSERT_EQ(0, w->WriteFrame(raw));
  }
  stop = true;
  codec.join();
  ASSERT_EQ(0, w->Close());
  w->Release();
  // The queue gave back every reference it took.
  EXPECT_EQ(2u, pcm->AddRef());
  pcm->Release();
}

}  // namespace
