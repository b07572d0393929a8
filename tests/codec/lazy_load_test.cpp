// The codec library loads FFmpeg only when a codec that needs it is opened,
// and answers "not supported" when FFmpeg cannot be loaded. This program links
// the codec library alone, so what it finds mapped is what the library loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zr_codec.h"

namespace {

bool Mapped(const char* stem) {
  struct Find {
    const char* stem;
    bool found;
  } find{stem, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        Find* f = static_cast<Find*>(data);
        if (info->dlpi_name && strstr(info->dlpi_name, f->stem)) f->found = true;
        return 0;
      },
      &find);
  return find.found;
}

CPacket* MakeAudio(uint8_t codec, const std::vector<uint8_t>& payload) {
  CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + (uint32_t)payload.size());
  p->FrameSetType(ZR_FRAME_AUDIO);
  p->FrameSetCodec(codec);
  p->FrameSetChnNum(1);
  p->FrameSetFreq(8000);
  p->FrameSetBits(16);
  p->FrameSetLength((uint32_t)payload.size());
  memcpy(p->FrameGetData(), payload.data(), payload.size());
  return p;
}

class Outputs : public CZrObject {
public:
  int On(CZrObject*, uint32_t, void*, void*) {
    ++count;
    return 0;
  }
  int count = 0;
};

// Set by the test's second run, which hides FFmpeg's libraries.
bool AvHidden() { return getenv("ZR_TEST_AV_UNLOADABLE") != nullptr; }

// One process, in order: the module loaded, G.711, then the codecs that need
// FFmpeg.
TEST(CodecLazyLoad, FfmpegIsLoadedByTheFirstCodecThatNeedsIt) {
  if (AvHidden()) GTEST_SKIP() << "FFmpeg hidden in this run";
  ASSERT_FALSE(Mapped("libavcodec.so"));
  ASSERT_FALSE(Mapped("libswresample.so"));
  // A host that only plays recordings loads the module and none of FFmpeg.
  void* module = dlopen(ZR_BUILD_DIR "/lib/libZrRecord.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_FALSE(Mapped("libavcodec.so"));
  EXPECT_FALSE(Mapped("libswresample.so"));
  EXPECT_FALSE(Mapped("libavutil.so"));

  IZrAudioCodec* codec = ZrCodecGetInterface("IZrAudioCodec", 0);
  ASSERT_NE(codec, nullptr);
  Outputs out;
  ASSERT_EQ(codec->Attach(&out, ZR_HANDLER(Outputs::On)), ZR_CODEC_OK);
  ASSERT_EQ(codec->Open(ZR_CODEC_MODE_DECODE), ZR_CODEC_OK);
  CPacket* g711 = MakeAudio(ZR_CODEC_G711A, std::vector<uint8_t>(160, 0xd5));
  EXPECT_EQ(codec->Input(g711), ZR_CODEC_OK);
  g711->Release();
  EXPECT_EQ(out.count, 1);
  EXPECT_FALSE(Mapped("libavcodec.so")) << "G.711 needs no FFmpeg";

  CPacket* g726 = MakeAudio(ZR_CODEC_G726_32K, std::vector<uint8_t>(80, 0x5a));
  EXPECT_EQ(codec->Input(g726), ZR_CODEC_OK);
  g726->Release();
  EXPECT_EQ(out.count, 2);
  EXPECT_TRUE(Mapped("libavcodec.so"));
  EXPECT_EQ(codec->Close(), ZR_CODEC_OK);
  EXPECT_EQ(codec->Open(ZR_CODEC_MODE_ENCODE), ZR_CODEC_OK);
  EXPECT_EQ(codec->Close(), ZR_CODEC_OK);
  codec->Release();
  dlclose(module);
}

TEST(CodecLazyLoad, WithoutFfmpegOnlyG711IsSupported) {
  if (!AvHidden()) GTEST_SKIP() << "needs FFmpeg hidden (the test's second run)";
  IZrAudioCodec* codec = ZrCodecGetInterface("IZrAudioCodec", 0);
  ASSERT_NE(codec, nullptr);
  Outputs out;
  ASSERT_EQ(codec->Attach(&out, ZR_HANDLER(Outputs::On)), ZR_CODEC_OK);
  EXPECT_EQ(codec->Open(ZR_CODEC_MODE_ENCODE), ZR_CODEC_NOT_SUPPORTED);
  ASSERT_EQ(codec->Open(ZR_CODEC_MODE_DECODE), ZR_CODEC_OK);
  CPacket* g726 = MakeAudio(ZR_CODEC_G726_16K, std::vector<uint8_t>(80, 0x5a));
  EXPECT_EQ(codec->Input(g726), ZR_CODEC_NOT_SUPPORTED);
  g726->Release();
  EXPECT_EQ(out.count, 0);
  CPacket* g711 = MakeAudio(ZR_CODEC_G711U, std::vector<uint8_t>(160, 0xff));
  EXPECT_EQ(codec->Input(g711), ZR_CODEC_OK);
  g711->Release();
  EXPECT_EQ(out.count, 1);
  EXPECT_EQ(codec->Close(), ZR_CODEC_OK);
  codec->Release();
  EXPECT_EQ(ZrCodecResamplerCreate(16000, 8000), nullptr);
  EXPECT_FALSE(Mapped("libavcodec.so"));
}

}  // namespace
