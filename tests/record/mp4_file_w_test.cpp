// The MP4 writer: recording start, NAL units into samples, durations, audio
// tracks and transcoding, segments, and what failures answer and leave.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>

#include "mp4_file_w.h"
#include "mp4_test_util.h"
#include "zr_codec.h"
#include "zr_file.h"

using namespace zrtest;

namespace {

// Exposes the counters and sees each block that reaches the encoder.
class ProbeWriter : public CZrMP4FileW {
public:
  uint64_t counted() const { return m_bytesWritten; }
  size_t pcmWaiting() const { return m_pcm.Length(); }
  int OpenAudioEncoder() override {
    ++encoderOpens;
    return CZrMP4FileW::OpenAudioEncoder();
  }
  int encoderOpens = 0;
};

struct WriterRelease {
  void operator()(IZrLocalFileW* w) const {
    if (w) w->Release();
  }
};
using WriterPtr = std::unique_ptr<ProbeWriter, WriterRelease>;

WriterPtr NewWriter() { return WriterPtr(new ProbeWriter()); }

int Put(IZrStreamFileW& w, const Pkt& k) {
  PacketPtr p = Build(k);
  CPacket* raw = p.get();
  return w.WriteFrame(raw);
}

// Small NAL units of H.264: an SPS (High, level 3.1), a PPS, slices.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};
Bytes Idr(uint8_t tag, size_t n = 40) {
  Bytes b(n, tag);
  b[0] = 0x65;
  return b;
}
Bytes Slice(uint8_t tag, size_t n = 20) {
  Bytes b(n, tag);
  b[0] = 0x41;
  return b;
}

Pkt KeyPkt(uint64_t ts, uint8_t tag = 1) {
  return Pkt{ZR_FRAME_VIDEO_KEY, ZR_CODEC_H264, ts, AnnexB({kSps, kPps, Idr(tag)})};
}
Pkt PPkt(uint64_t ts, uint8_t tag = 2) { return Pkt{ZR_FRAME_VIDEO, ZR_CODEC_H264, ts, AnnexB({Slice(tag)})}; }
Pkt Audio(uint8_t codec, uint64_t ts, size_t n, uint8_t fill = 0x55) {
  return Pkt{ZR_FRAME_AUDIO, codec, ts, Bytes(n, fill)};
}

// 16-bit PCM of a 440 Hz tone: samples frames of channels at rate.
Bytes Tone(uint32_t samples, uint8_t channels = 1, uint32_t rate = 8000, uint32_t from = 0) {
  Bytes b;
  for (uint32_t i = 0; i < samples; ++i) {
    int16_t v = (int16_t)(8000.0 * __builtin_sin(2 * 3.14159265 * 440.0 * (i + from) / rate));
    for (uint8_t c = 0; c < channels; ++c) {
      b.push_back((uint8_t)(v & 0xFF));
      b.push_back((uint8_t)((uint16_t)v >> 8));
    }
  }
  return b;
}

// Units the codec library's encoder gives for bytes of 8000 Hz mono PCM
// (its tail included): what a track that loses nothing holds.
size_t AacUnitsFor(size_t bytes) {
  struct Counter : CZrObject {
    int On(CZrObject*, uint32_t id, void* p1, void*) {
      if (id == ZR_MSG_CODEC_OUTPUT && p1) ++n;
      return 0;
    }
    size_t n = 0;
  } counter;
  IZrAudioCodec* c = ZrCodecGetInterface("IZrAudioCodec", 0);
  if (!c || c->Open(ZR_CODEC_MODE_ENCODE) != 0) return 0;
  c->Attach(&counter, ZR_HANDLER(Counter::On));
  Pkt k = Audio(ZR_CODEC_PCM16, 0, bytes);
  k.payload = Tone((uint32_t)(bytes / 2));
  PacketPtr p = Build(k);
  c->Input(p.get());
  c->Close();
  c->Release();
  return counter.n;
}

TEST(Mp4Writer, NoOpenFileIsNotReady) {
  TempDir dir;
  WriterPtr w = NewWriter();
  EXPECT_EQ(RESULT_NOT_READY, Put(*w, KeyPkt(0)));
  CPacket* none = nullptr;
  EXPECT_EQ(RESULT_NOT_READY, w->WriteFrame(none));
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  EXPECT_EQ(RESULT_INVALID_ARG, w->WriteFrame(none));
  EXPECT_EQ(0, w->Close());
  EXPECT_EQ(RESULT_NOT_READY, Put(*w, KeyPkt(0)));
  EXPECT_EQ(RESULT_NOT_READY, Put(*w, Audio(ZR_CODEC_G711A, 0, 160)));
  // A file that cannot be created: a folder of that name is in the way.
  ASSERT_EQ(0, mkdir((dir / "b.mp4").c_str(), 0755));
  PrintCapture print;
  EXPECT_EQ(RESULT_OPEN_FAILED, w->Open((dir / "b.mp4").c_str(), 0, 0, 0));
  EXPECT_EQ("MP4CreateEx failed.\n", print.text);
  EXPECT_EQ(RESULT_NOT_READY, Put(*w, KeyPkt(0)));
}

// A writer whose time scale is 0: no segment may be begun with it.
class NoTimeScaleWriter : public CZrMP4FileW {
public:
  NoTimeScaleWriter() { m_timeScale = 0; }
};

TEST(Mp4Writer, TimeScaleOfZeroIsRefusedAtCreation) {
  TempDir dir;
  CZrMP4FileW* w = new NoTimeScaleWriter();
  EXPECT_EQ(RESULT_INVALID_ARG, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  EXPECT_EQ(RESULT_NOT_READY, Put(*w, KeyPkt(0)));
  w->Release();
}

TEST(Mp4Writer, FailedRotationLeavesNoFileOpen) {
  TempDir dir;
  WriterPtr w = NewWriter();
  w->SetSplit(1);
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  ASSERT_EQ(0, Put(*w, KeyPkt(0)));
  {
    FaultGuard folder(ZRFS_OP_CREATE_FOLDER, RESULT_OPEN_FAILED);
    Pkt h265 = KeyPkt(40);
    h265.codec = ZR_CODEC_H265;
    EXPECT_EQ(RESULT_OPEN_FAILED, Put(*w, h265));
  }
  EXPECT_EQ(RESULT_NOT_READY, Put(*w, PPkt(80)));
  EXPECT_EQ(RESULT_NOT_READY, Put(*w, KeyPkt(120)));
  EXPECT_TRUE(ReadMp4(dir / "a.mp4").ok);
}

TEST(Mp4Writer, HeadClaimingMoreThanItsBufferWritesNothing) {
  TempDir dir;
  WriterPtr w = NewWriter();
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  ASSERT_EQ(0, Put(*w, KeyPkt(0)));
  PacketPtr p = Build(PPkt(40));
  // The length field says 1000 more bytes than the buffer holds.
  uint32_t len = p->FrameGetLength() + 1000;
  memcpy(p->FrameGetBuffer() + 4, &len, 4);
  CPacket* raw = p.get();
  EXPECT_EQ(RESULT_INVALID_ARG, w->WriteFrame(raw));
  ASSERT_EQ(0, w->Close());
  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(1u, f.tracks.size());
  EXPECT_EQ(1u, f.tracks[0].sizes.size());
}

TEST(Mp4Writer, NothingBeforeTheFirstKeyFrame) {
  TempDir dir;
  WriterPtr w = NewWriter();
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  Pkt jpeg{ZR_FRAME_JPEG, ZR_CODEC_JPEG, 0, Bytes(100, 0xD8)};
  const Pkt before[] = {PPkt(0), Audio(ZR_CODEC_G711A, 0, 320), Audio(ZR_CODEC_PCM16, 40, 4096),
                        Audio(ZR_CODEC_AAC, 80, 100), jpeg, PPkt(120)};
  for (const Pkt& k : before) EXPECT_EQ(0, Put(*w, k));
  EXPECT_EQ(0u, w->counted());
  EXPECT_EQ(0, w->encoderOpens);
  ASSERT_EQ(0, w->Close());
  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  EXPECT_TRUE(f.tracks.empty());
}

TEST(Mp4Writer, KeyFrameThenPictures) {
  TempDir dir;
  WriterPtr w = NewWriter();
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  // [SEI][SPS][PPS][IDR] with 3- and 4-byte start codes and bytes before the first.
  Pkt key = KeyPkt(1000);
  key.payload = {0x09, 0x10};
  Bytes rest = AnnexB({kSei, kSps}, true);
  key.payload.insert(key.payload.end(), rest.begin(), rest.end());
  rest = AnnexB({kPps, Idr(1)});
  key.payload.insert(key.payload.end(), rest.begin(), rest.end());
  ASSERT_EQ(0, Put(*w, key));
  ASSERT_EQ(0, Put(*w, PPkt(1040, 2)));
  ASSERT_EQ(0, Put(*w, PPkt(1100, 3)));
  ASSERT_EQ(0, w->Close());

  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(1u, f.tracks.size());
  const Mp4Track& v = f.tracks[0];
  EXPECT_EQ("vide", v.handler);
  EXPECT_EQ("avc1", v.entry);
  EXPECT_EQ(320, v.width);
  EXPECT_EQ(240, v.height);
  EXPECT_EQ(1000u, v.timeScale);
  ASSERT_EQ("avcC", v.configType);
  ASSERT_GE(v.config.size(), 4u);
  EXPECT_EQ(0x64, v.config[1]);  // profile, compatibility and level of the SPS
  EXPECT_EQ(0x00, v.config[2]);
  EXPECT_EQ(0x1F, v.config[3]);
  EXPECT_EQ(0xFF, v.config[4]);  // 4-byte lengths
  // Every picture is there, the last one too, lasting as long as the one before.
  ASSERT_EQ(3u, v.sizes.size());
  EXPECT_EQ((std::vector<uint32_t>{40, 60, 60}), v.durations);
  EXPECT_TRUE(v.IsSync(0));
  EXPECT_FALSE(v.IsSync(1));
  // The access unit as it came, its SEI included.
  EXPECT_EQ((std::vector<Bytes>{kSei, kSps, kPps, Idr(1)}), SplitSample(f.Sample(v, 0)));
  auto second = SplitSample(f.Sample(v, 1));
  ASSERT_EQ(1u, second.size());
  EXPECT_EQ(Slice(2), second[0]);
}

TEST(Mp4Writer, TwoSlicesMakeOneSample) {
  TempDir dir;
  WriterPtr w = NewWriter();
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  Pkt key{ZR_FRAME_VIDEO_KEY, ZR_CODEC_H264, 0, AnnexB({kSps, kPps, Idr(1), Idr(7)})};
  ASSERT_EQ(0, Put(*w, key));
  Pkt p{ZR_FRAME_VIDEO, ZR_CODEC_H264, 40, AnnexB({Slice(2), Slice(3)}, true)};
  ASSERT_EQ(0, Put(*w, p));
  ASSERT_EQ(0, w->Close());
  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(1u, f.tracks.size());
  ASSERT_EQ(2u, f.tracks[0].sizes.size());
  EXPECT_EQ((std::vector<Bytes>{kSps, kPps, Idr(1), Idr(7)}), SplitSample(f.Sample(f.tracks[0], 0)));
  EXPECT_EQ((std::vector<Bytes>{Slice(2), Slice(3)}), SplitSample(f.Sample(f.tracks[0], 1)));
}

// Delimiters, SEI and H.265 NAL units besides the H.264 ones above.
const Bytes kAud = {0x09, 0xF0};
const Bytes kPps2 = {0x68, 0xCE, 0x3C, 0x80};
Bytes Nal265(int type, size_t n, uint8_t tag) {
  Bytes b(n, tag);
  b[0] = (uint8_t)(type << 1);
  b[1] = 0x01;
  return b;
}
const Bytes kAud265 = {0x46, 0x01, 0x50};
const Bytes kVps265 = Nal265(32, 12, 0x0C);
const Bytes kSps265 = Nal265(33, 20, 0x01);
const Bytes kPps265 = Nal265(34, 8, 0xC1);
const Bytes kSei265 = Nal265(39, 6, 0x05);

TEST(Mp4Writer, AccessUnitsAsTheyCome) {
  struct Unit {
    bool key;
    std::vector<Bytes> nals;
  };
  struct Case {
    const char* name;
    uint8_t codec;
    std::vector<Unit> packets;
    std::vector<Bytes> entry;                // parameter sets of the sample entry
    std::vector<std::vector<Bytes>> samples; // NAL units of each sample
  };
  const Bytes idr265 = Nal265(19, 30, 0x11), trail265 = Nal265(1, 20, 0x22);
  const Case cases[] = {
      {"delimiter first", ZR_CODEC_H264,
       {{true, {kAud, kSps, kPps, Idr(1)}}, {false, {kAud, Slice(2)}}},
       {kSps, kPps}, {{kSps, kPps, Idr(1)}, {Slice(2)}}},
      {"SEI before the SPS", ZR_CODEC_H264,
       {{true, {kAud, kSei, kSps, kPps, Idr(1)}}, {false, {kAud, kSei, Slice(2)}}},
       {kSps, kPps}, {{kSei, kSps, kPps, Idr(1)}, {kSei, Slice(2)}}},
      {"two PPS before the SPS", ZR_CODEC_H264,
       {{true, {kPps, kPps2, kSps, Idr(1)}}, {false, {Slice(2)}}},
       {kSps, kPps, kPps2}, {{kPps, kPps2, kSps, Idr(1)}, {Slice(2)}}},
      {"several slices with delimiters", ZR_CODEC_H264,
       {{true, {kAud, kSps, kPps, Idr(1), Idr(7)}}, {false, {kAud, Slice(2), Slice(3)}}},
       {kSps, kPps}, {{kSps, kPps, Idr(1), Idr(7)}, {Slice(2), Slice(3)}}},
      {"parameter sets in a packet of their own", ZR_CODEC_H264,
       {{true, {kAud, kSps, kPps}}, {true, {kAud, Idr(1)}}, {false, {Slice(2)}}},
       {kSps, kPps}, {{kSps, kPps, Idr(1)}, {Slice(2)}}},
      {"H.265 with delimiters", ZR_CODEC_H265,
       {{true, {kAud265, kVps265, kSps265, kPps265, kSei265, idr265}}, {false, {kAud265, trail265}}},
       {kVps265, kSps265, kPps265}, {{kVps265, kSps265, kPps265, kSei265, idr265}, {trail265}}},
      {"H.265 with SEI first, PPS before SPS", ZR_CODEC_H265,
       {{true, {kSei265, kVps265, kPps265, kSps265, idr265}}, {false, {trail265}}},
       {kVps265, kSps265, kPps265}, {{kSei265, kVps265, kPps265, kSps265, idr265}, {trail265}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriterPtr w = NewWriter();
    ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
    uint64_t ts = 1000;
    for (const Unit& u : c.packets) {
      ASSERT_EQ(0, Put(*w, Pkt{u.key ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO, c.codec, ts, AnnexB(u.nals)}));
      ts += 40;
    }
    ASSERT_EQ(0, w->Close());
    Mp4File f = ReadMp4(dir / "a.mp4");
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(1u, f.tracks.size());
    const Mp4Track& v = f.tracks[0];
    EXPECT_EQ(c.codec == ZR_CODEC_H265 ? "hev1" : "avc1", v.entry);
    EXPECT_EQ(c.entry, v.ParameterSets());
    ASSERT_EQ(c.samples.size(), v.sizes.size());
    for (size_t i = 0; i < c.samples.size(); ++i) EXPECT_EQ(c.samples[i], SplitSample(f.Sample(v, i))) << i;
    EXPECT_TRUE(v.IsSync(0));
    EXPECT_FALSE(v.IsSync(1));
  }
}

TEST(Mp4Writer, SegmentWhoseKeyFrameCarriesNoParameterSetsTakesTheLatest) {
  TempDir dir;
  WriterPtr w = NewWriter();
  ClosedLog log;
  w->Attach(&log, log.handler());
  w->SetSplit(1);
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 1, 0));
  ASSERT_EQ(0, Put(*w, Pkt{ZR_FRAME_VIDEO_KEY, ZR_CODEC_H264, 1000, AnnexB({kAud, kSps, kPps, kPps2, Idr(1)})}));
  ASSERT_EQ(0, Put(*w, PPkt(1500)));
  ASSERT_EQ(0, Put(*w, Pkt{ZR_FRAME_VIDEO_KEY, ZR_CODEC_H264, 2100, AnnexB({kAud, Idr(3)})}));
  ASSERT_EQ(0, Put(*w, PPkt(2140)));
  ASSERT_EQ(0, w->Close());
  w->Detach(&log, log.handler());
  ASSERT_EQ(2u, log.entries.size());
  Mp4File f = ReadMp4(log.entries[1].name);
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(1u, f.tracks.size());
  EXPECT_EQ((std::vector<Bytes>{kSps, kPps, kPps2}), f.tracks[0].ParameterSets());
  EXPECT_EQ((std::vector<Bytes>{Idr(3)}), SplitSample(f.Sample(f.tracks[0], 0)));
}

TEST(Mp4Writer, LastPictureOfARecordingLastsOneFrameAtItsRate) {
  TempDir dir;
  WriterPtr w = NewWriter();
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  Pkt key = KeyPkt(0);
  key.fps = 10;
  ASSERT_EQ(0, Put(*w, key));
  ASSERT_EQ(0, w->Close());
  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(1u, f.tracks.size());
  EXPECT_EQ((std::vector<uint32_t>{100}), f.tracks[0].durations);
}

TEST(Mp4Writer, VideoTimestampAnomalyGivesZeroAndAWarning) {
  TempDir dir;
  WriterPtr w = NewWriter();
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  PrintCapture print;
  ASSERT_EQ(0, Put(*w, KeyPkt(1000)));
  ASSERT_EQ(0, Put(*w, PPkt(32000)));  // 31 s later
  ASSERT_EQ(0, Put(*w, PPkt(32040)));
  ASSERT_EQ(0, w->Close());
  EXPECT_NE(std::string::npos, print.text.find("interval = 31000")) << print.text;
  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ((std::vector<uint32_t>{0, 40, 40}), f.tracks[0].durations);
}

TEST(Mp4Writer, PicturesSentAheadOfTheirTurnAreShownAtTheirStamps) {
  struct Case {
    const char* name;
    std::vector<uint64_t> stamps;  // of the pictures in the order they are sent; the first is a key frame
    std::vector<uint32_t> durations;
    std::vector<int32_t> shown;    // composition offsets; empty: none (no ctts)
    bool warns;
  };
  const Case cases[] = {
      {"in order", {0, 40, 80, 120}, {40, 40, 40, 40}, {}, false},
      {"two B-frames between P-frames", {0, 120, 40, 80, 240, 160, 200}, {40, 40, 40, 40, 40, 40, 40},
       {0, 80, -40, -40, 80, -40, -40}, false},
      // A clock set back ends the segment at the next key frame: the
      // pictures before it are left out, none lasts 0.
      {"stamps set back by 10 s", {20000, 20040, 20080, 20120, 20160, 10000, 10040},
       {40, 40, 40, 40, 40}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriterPtr w = NewWriter();
    ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
    PrintCapture print;
    for (size_t i = 0; i < c.stamps.size(); ++i)
      ASSERT_EQ(0, Put(*w, i == 0 ? KeyPkt(1000 + c.stamps[i]) : PPkt(1000 + c.stamps[i], (uint8_t)(10 + i))));
    ASSERT_EQ(0, w->Close());
    EXPECT_EQ(c.warns, print.text.find("interval") != std::string::npos) << print.text;
    Mp4File f = ReadMp4(dir / "a.mp4");
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(1u, f.tracks.size());
    const Mp4Track& v = f.tracks[0];
    EXPECT_EQ(c.durations, v.durations);
    EXPECT_EQ(c.shown, v.offsetsCt);
    // Samples stay in the order they were sent.
    for (size_t i = 1; i < v.sizes.size(); ++i)
      EXPECT_EQ((std::vector<Bytes>{Slice((uint8_t)(10 + i))}), SplitSample(f.Sample(v, i)));
  }
}

struct SegmentCase {
  const char* name;
  Pkt second;          // the key frame after KeyPkt(0) and PPkt(40)
  bool rotates;
};

TEST(Mp4Writer, KeyFrameOfAnotherCodecStartsASegmentAnotherSizeDoesNot) {
  Pkt otherCodec = KeyPkt(80);
  otherCodec.codec = ZR_CODEC_H265;
  Pkt otherSize = KeyPkt(80);
  otherSize.width = 640;
  otherSize.height = 480;
  const SegmentCase cases[] = {
      {"another codec", otherCodec, true},
      {"another picture size", otherSize, false},
      {"same format", KeyPkt(80), false},
  };
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriterPtr w = NewWriter();
    ClosedLog log;
    w->Attach(&log, log.handler());
    ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 2));
    ASSERT_EQ(0, Put(*w, KeyPkt(0)));
    ASSERT_EQ(0, Put(*w, PPkt(40)));
    ASSERT_EQ(0, Put(*w, c.second));
    ASSERT_EQ(0, w->Close());
    ASSERT_EQ(c.rotates ? 2u : 1u, log.entries.size());
    EXPECT_EQ(dir / "a.mp4", log.entries[0].name);
    EXPECT_EQ(c.rotates ? 2u : 0u, log.entries[0].state);
    // The closed segment's start: its first picture's time.
    EXPECT_TRUE(log.entries[0].hasTime);
    EXPECT_EQ(Build(KeyPkt(0))->FrameGetTime().GetMilliseconds(), log.entries[0].start.GetMilliseconds());
    Mp4File f = ReadMp4(dir / "a.mp4");
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(1u, f.tracks.size());
    // The picture before the new segment lasts until the key frame that begins it.
    EXPECT_EQ(c.rotates ? (std::vector<uint32_t>{40, 40}) : (std::vector<uint32_t>{40, 40, 40}),
              f.tracks[0].durations);
    w->Detach(&log, log.handler());
  }
}

TEST(Mp4Writer, G711Durations) {
  struct Case {
    const char* name;
    uint8_t codec;
    uint64_t gap;
    const char* entry;
    std::vector<uint32_t> durations;
    bool warns;
  };
  const Case cases[] = {
      {"A-law 40 ms apart", ZR_CODEC_G711A, 40, "alaw", {320, 320, 320}, false},
      {"mu-law 40 ms apart", ZR_CODEC_G711U, 40, "ulaw", {320, 320, 320}, false},
      {"31 s gap", ZR_CODEC_G711A, 31000, "alaw", {0, 0, 320}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriterPtr w = NewWriter();
    ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
    PrintCapture print;
    ASSERT_EQ(0, Put(*w, KeyPkt(0)));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, Put(*w, Audio(c.codec, 10 + c.gap * i, 320)));
    ASSERT_EQ(0, w->Close());
    EXPECT_EQ(c.warns, print.text.find("interval = 31000") != std::string::npos) << print.text;
    Mp4File f = ReadMp4(dir / "a.mp4");
    ASSERT_TRUE(f.ok);
    const Mp4Track* a = f.Track("soun");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(c.entry, a->entry);
    EXPECT_EQ(1, a->channels);
    EXPECT_EQ(8000u, a->timeScale);
    // The last packet is written at close with its own length.
    EXPECT_EQ(c.durations, a->durations);
    EXPECT_EQ(Bytes(320, 0x55), f.Sample(*a, 2));
  }
}

TEST(Mp4Writer, AacPacketsAndAudioOfAnotherCodecInTheSameTrack) {
  TempDir dir;
  WriterPtr w = NewWriter();
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  ASSERT_EQ(0, Put(*w, KeyPkt(0)));
  ASSERT_EQ(0, Put(*w, Audio(ZR_CODEC_AAC, 0, 60, 0x21)));
  ASSERT_EQ(0, Put(*w, Audio(ZR_CODEC_G711A, 64, 160)));  // not the track's codec
  ASSERT_EQ(0, Put(*w, Audio(ZR_CODEC_AAC, 128, 70, 0x22)));
  ASSERT_EQ(0, w->Close());
  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  const Mp4Track* a = f.Track("soun");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("mp4a", a->entry);
  EXPECT_EQ(1, a->channels);
  EXPECT_EQ((std::vector<uint32_t>{60, 70}), a->sizes);
  EXPECT_EQ((std::vector<uint32_t>{1024, 1024}), a->durations);
  // The AudioSpecificConfig of AAC-LC, 8000 Hz, mono is in the esds.
  const Bytes cfg = {0x05, 0x80, 0x80, 0x80, 0x02, 0x15, 0x88};
  EXPECT_NE(a->config.end(), std::search(a->config.begin(), a->config.end(), cfg.begin(), cfg.end()));
}

// An ADTS frame of AAC-LC around payload bytes.
Bytes Adts(uint32_t rateIndex, uint32_t channels, size_t payload, uint8_t fill) {
  const uint32_t len = (uint32_t)payload + 7;
  Bytes b = {0xFF, 0xF1, (uint8_t)(1 << 6 | rateIndex << 2 | channels >> 2),
             (uint8_t)((channels & 3) << 6 | len >> 11), (uint8_t)(len >> 3), (uint8_t)((len & 7) << 5 | 0x1F),
             0xFC};
  b.insert(b.end(), payload, fill);
  return b;
}

TEST(Mp4Writer, AudioTracksTakeThePacketsRateAndChannels) {
  struct Case {
    const char* name;
    uint8_t codec;
    uint16_t freq;      // of the packets
    uint8_t channels;
    Bytes payload;      // of each packet
    uint64_t gap;       // ms between packets
    const char* entry;
    uint32_t timeScale;
    uint16_t wantChannels;
    Bytes config;       // AudioSpecificConfig; empty for G.711
    uint32_t sampleSize;
    uint32_t duration;  // of every sample
  };
  const Case cases[] = {
      {"ADTS 44.1 kHz stereo", ZR_CODEC_AAC, 0, 0, Adts(4, 2, 50, 0x31), 23, "mp4a", 44100, 2, {0x12, 0x10}, 50, 1024},
      {"raw AAC 16 kHz mono", ZR_CODEC_AAC, 16000, 1, Bytes(40, 0x32), 64, "mp4a", 16000, 1, {0x14, 0x08}, 40, 1024},
      {"raw AAC 48 kHz stereo", ZR_CODEC_AAC, 48000, 2, Bytes(40, 0x33), 21, "mp4a", 48000, 2, {0x11, 0x90}, 40, 1024},
      {"A-law 16 kHz stereo", ZR_CODEC_G711A, 16000, 2, Bytes(640, 0x55), 20, "alaw", 16000, 2, {}, 640, 320},
      {"mu-law 8 kHz mono", ZR_CODEC_G711U, 8000, 1, Bytes(160, 0x55), 20, "ulaw", 8000, 1, {}, 160, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriterPtr w = NewWriter();
    ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
    ASSERT_EQ(0, Put(*w, KeyPkt(1000)));
    for (int i = 0; i < 4; ++i) {
      Pkt a{ZR_FRAME_AUDIO, c.codec, 1000 + c.gap * i, c.payload};
      a.freq = c.freq;
      a.channels = c.channels;
      ASSERT_EQ(0, Put(*w, a));
    }
    ASSERT_EQ(0, w->Close());
    Mp4File f = ReadMp4(dir / "a.mp4");
    ASSERT_TRUE(f.ok);
    const Mp4Track* a = f.Track("soun");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(c.entry, a->entry);
    EXPECT_EQ(c.timeScale, a->timeScale);
    EXPECT_EQ(c.wantChannels, a->channels);
    EXPECT_EQ(std::vector<uint32_t>(4, c.sampleSize), a->sizes);
    EXPECT_EQ(std::vector<uint32_t>(4, c.duration), a->durations);
    // No ADTS header is left in a sample.
    EXPECT_NE(0xFF, f.Sample(*a, 0)[0]);
    if (!c.config.empty()) {
      Bytes dsi = {0x05, 0x80, 0x80, 0x80, (uint8_t)c.config.size()};
      dsi.insert(dsi.end(), c.config.begin(), c.config.end());
      EXPECT_NE(a->config.end(), std::search(a->config.begin(), a->config.end(), dsi.begin(), dsi.end()));
    }
  }
}

TEST(Mp4Writer, TracksArePlacedAgainstTheSegmentsFirstPicture) {
  using Edit = Mp4Track::Edit;
  struct Case {
    const char* name;
    std::vector<uint64_t> video;   // stamps in the order sent; the first a key frame
    uint64_t audioFrom;            // stamp of the first of three 40-ms A-law packets
    std::vector<Edit> videoEdits, audioEdits;
  };
  const Case cases[] = {
      {"audio with the picture", {1000, 1040, 1080}, 1000, {}, {}},
      // 120 ms of A-law (3 x 320 ticks at 8 kHz) after 100 ms of nothing.
      {"audio 100 ms after the picture", {1000, 1040, 1080}, 1100, {}, {{100, -1}, {120, 0}}},
      // Leading pictures sent after the key frame are decoded before it,
      // not shown: presentation begins at the key frame.
      {"key frame with leading pictures", {1080, 1000, 1040, 1120}, 1080, {{80, 80}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriterPtr w = NewWriter();
    ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
    for (size_t i = 0; i < c.video.size(); ++i)
      ASSERT_EQ(0, Put(*w, i == 0 ? KeyPkt(c.video[i]) : PPkt(c.video[i], (uint8_t)(10 + i))));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, Put(*w, Audio(ZR_CODEC_G711A, c.audioFrom + 40 * i, 320)));
    ASSERT_EQ(0, w->Close());
    Mp4File f = ReadMp4(dir / "a.mp4");
    ASSERT_TRUE(f.ok);
    ASSERT_NE(nullptr, f.Track("vide"));
    ASSERT_NE(nullptr, f.Track("soun"));
    EXPECT_EQ(c.videoEdits, f.Track("vide")->edits);
    EXPECT_EQ(c.audioEdits, f.Track("soun")->edits);
  }
}

TEST(Mp4Writer, AudioOfALaterSegmentKeepsItsOffset) {
  TempDir dir;
  WriterPtr w = NewWriter();
  ClosedLog log;
  w->Attach(&log, log.handler());
  w->SetSplit(1);
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 1, 0));
  ASSERT_EQ(0, Put(*w, KeyPkt(1000)));
  for (uint64_t t = 1000; t < 2000; t += 40) ASSERT_EQ(0, Put(*w, Audio(ZR_CODEC_G711A, t, 320)));
  ASSERT_EQ(0, Put(*w, PPkt(1500)));
  ASSERT_EQ(0, Put(*w, KeyPkt(2100)));
  // Audio sent after the key frame that began its segment, stamped 60 ms before it.
  for (uint64_t t = 2040; t < 2400; t += 40) ASSERT_EQ(0, Put(*w, Audio(ZR_CODEC_G711A, t, 320)));
  ASSERT_EQ(0, Put(*w, PPkt(2140)));
  ASSERT_EQ(0, w->Close());
  w->Detach(&log, log.handler());
  ASSERT_EQ(2u, log.entries.size());
  Mp4File f = ReadMp4(log.entries[1].name);
  ASSERT_TRUE(f.ok);
  ASSERT_NE(nullptr, f.Track("soun"));
  ASSERT_NE(nullptr, f.Track("vide"));
  // The segment begins with that audio; its pictures 60 ms later.
  EXPECT_TRUE(f.Track("soun")->edits.empty());
  EXPECT_EQ((std::vector<Mp4Track::Edit>{{60, -1}, {80, 0}}), f.Track("vide")->edits);
}

TEST(Mp4Writer, PcmBlocksLeaveAsTheyFill) {
  TempDir dir;
  WriterPtr w = NewWriter();
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  ASSERT_EQ(0, Put(*w, KeyPkt(0)));
  // 640-byte packets: the fourth completes the first 2048-byte block.
  Bytes pcm = Tone(320 * 4);
  for (int i = 0; i < 4; ++i) {
    Pkt k = Audio(ZR_CODEC_PCM16, 40 * i, 0);
    k.payload.assign(pcm.begin() + 640 * i, pcm.begin() + 640 * (i + 1));
    ASSERT_EQ(0, Put(*w, k));
    EXPECT_EQ(i < 3 ? 0 : 1, w->encoderOpens) << "after packet " << i + 1;
  }
  EXPECT_EQ(4u * 640 - 2048, w->pcmWaiting());
  // One large packet: every block of it goes to the encoder in the same
  // call, and what the encoder gives back is written (counted) at once.
  Pkt big = Audio(ZR_CODEC_PCM16, 160, 0);
  big.payload = Tone(8000 * 4, 1, 8000, 320 * 4);
  uint64_t before = w->counted();
  ASSERT_EQ(0, Put(*w, big));
  EXPECT_LT(w->pcmWaiting(), 2048u);
  EXPECT_GT(w->counted() - before, 1000u);
  ASSERT_EQ(0, w->Close());

  // Nothing is lost at the end: the PCM short of a block and the encoder's
  // tail are in the file.
  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  const Mp4Track* a = f.Track("soun");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("mp4a", a->entry);
  EXPECT_EQ(AacUnitsFor(pcm.size() + big.payload.size()), a->sizes.size());
  for (uint32_t d : a->durations) EXPECT_EQ(1024u, d);
}

TEST(Mp4Writer, PcmOfOtherRatesAndChannelsBecomes8kMono) {
  struct Case {
    const char* name;
    uint8_t channels;
    uint16_t rate;
    uint32_t packetFrames;  // per packet; odd byte splits included by 3-byte carry below
  };
  const Case cases[] = {
      {"8 kHz mono", 1, 8000, 160},
      {"16 kHz stereo", 2, 16000, 321},
      {"44.1 kHz mono", 1, 44100, 1000},
      {"48 kHz, 6 channels", 6, 48000, 960},
      {"8 kHz stereo", 2, 8000, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriterPtr w = NewWriter();
    ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
    ASSERT_EQ(0, Put(*w, KeyPkt(0)));
    // Two seconds, cut into packets that split sample frames (+3 bytes).
    Bytes pcm = Tone(c.rate * 2, c.channels, c.rate);
    size_t step = (size_t)c.packetFrames * 2 * c.channels + 3;
    for (size_t at = 0; at < pcm.size(); at += step) {
      Pkt k = Audio(ZR_CODEC_PCM16, at * 1000 / (2 * c.channels * c.rate), 0);
      k.channels = c.channels;
      k.freq = c.rate;
      k.payload.assign(pcm.begin() + (long)at, pcm.begin() + (long)std::min(pcm.size(), at + step));
      ASSERT_EQ(0, Put(*w, k));
    }
    ASSERT_EQ(0, w->Close());
    Mp4File f = ReadMp4(dir / "a.mp4");
    ASSERT_TRUE(f.ok);
    const Mp4Track* a = f.Track("soun");
    ASSERT_NE(nullptr, a);
    // Two seconds at 8000 Hz, give or take the converter's and the encoder's delay.
    size_t want = AacUnitsFor(16000 * 2);
    EXPECT_NEAR((double)want, (double)a->sizes.size(), 1.0);
  }
}

TEST(Mp4Writer, G726IsDecodedAndEncoded) {
  struct Case {
    const char* name;
    uint8_t codec;
    const char* file;
    uint32_t bytesPerSecond;
  };
  const Case cases[] = {
      {"32 kbit/s", ZR_CODEC_G726_32K, "/codec/g726_32k.g726", 4000},
      {"16 kbit/s", ZR_CODEC_G726_16K, "/codec/g726_16k.g726", 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes g726 = ReadAll(std::string(ZR_TEST_DATA) + c.file);
    ASSERT_FALSE(g726.empty());
    TempDir dir;
    WriterPtr w = NewWriter();
    ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
    ASSERT_EQ(0, Put(*w, KeyPkt(0)));
    const size_t step = c.bytesPerSecond / 25;  // 40 ms packets
    for (size_t at = 0; at < g726.size(); at += step) {
      Pkt k = Audio(c.codec, at * 1000 / c.bytesPerSecond, 0);
      k.payload.assign(g726.begin() + (long)at, g726.begin() + (long)std::min(g726.size(), at + step));
      ASSERT_EQ(0, Put(*w, k));
    }
    ASSERT_EQ(0, w->Close());
    Mp4File f = ReadMp4(dir / "a.mp4");
    ASSERT_TRUE(f.ok);
    const Mp4Track* a = f.Track("soun");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ("mp4a", a->entry);
    size_t samples = g726.size() * 8000 / c.bytesPerSecond;
    EXPECT_EQ(AacUnitsFor(samples * 2), a->sizes.size());
  }
}

TEST(Mp4Writer, SegmentsBySizeAndTime) {
  struct Case {
    const char* name;
    uint32_t sizeMiB, timeS;
    uint32_t frameBytes;
    size_t segments;
  };
  // Key frames every 10 pictures, 25 pictures a second, 100 pictures.
  const Case cases[] = {
      {"size 1 MiB, 64 KiB pictures", 1, 0, 64 * 1024, 5},
      {"time 1 s", 0, 1, 200, 3},
      {"both: only size counts", 1, 1, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriterPtr w = NewWriter();
    ClosedLog log;
    w->Attach(&log, log.handler());
    w->SetSplit(1);
    ASSERT_EQ(0, w->Open((dir / "cam.mp4").c_str(), c.sizeMiB, c.timeS, 2));
    for (int i = 0; i < 100; ++i) {
      uint64_t ts = 1000 + 40 * (uint64_t)i;
      Pkt k = i % 10 == 0 ? KeyPkt(ts, (uint8_t)i) : PPkt(ts, (uint8_t)i);
      k.payload.resize(c.frameBytes, (uint8_t)i);
      ASSERT_EQ(0, Put(*w, k)) << i;
    }
    ASSERT_EQ(0, w->Close());
    w->Detach(&log, log.handler());
    ASSERT_EQ(c.segments, log.entries.size());
    size_t pictures = 0;
    for (size_t s = 0; s < log.entries.size(); ++s) {
      std::string want = s == 0 ? dir / "cam.mp4" : dir / ("cam_" + std::to_string(s) + ".mp4");
      EXPECT_EQ(want, log.entries[s].name);
      EXPECT_EQ(s + 1 < log.entries.size() ? 2u : 0u, log.entries[s].state);
      Mp4File f = ReadMp4(want);
      ASSERT_TRUE(f.ok) << want;
      ASSERT_EQ(1u, f.tracks.size());
      const Mp4Track& v = f.tracks[0];
      EXPECT_TRUE(v.IsSync(0));
      for (uint32_t d : v.durations) EXPECT_EQ(40u, d);
      pictures += v.sizes.size();
    }
    EXPECT_EQ(100u, pictures);
  }
}

TEST(Mp4Writer, NextNamesComeFromTheFileSystemLibraryWhateverTheMode) {
  for (uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    WriterPtr w = NewWriter();
    ClosedLog log;
    w->Attach(&log, log.handler());
    ASSERT_EQ(0, w->Open((dir / "cam_1.mp4").c_str(), 0, 1, mode));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, Put(*w, KeyPkt(1000 + 1000 * (uint64_t)i)));
    ASSERT_EQ(0, w->Close());
    w->Detach(&log, log.handler());
    ASSERT_EQ(2u, log.entries.size());
    std::string next = log.entries[1].name;
    std::string base = next.substr(next.find_last_of('/') + 1);
    // "cam_1_YYYYMMDDTHHMMSSZ.mp4" (the stem, UTC) in the same folder.
    EXPECT_EQ(dir.path(), next.substr(0, next.find_last_of('/')));
    EXPECT_EQ(26u, base.size()) << base;
    EXPECT_EQ("cam_1_", base.substr(0, 6));
    EXPECT_EQ('T', base[14]);
    EXPECT_EQ("Z.mp4", base.substr(21));
  }
}

TEST(Mp4Writer, SplitNamesRunOnAcrossOpen) {
  TempDir dir;
  WriterPtr w = NewWriter();
  ClosedLog log;
  w->Attach(&log, log.handler());
  w->SetSplit(1);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 1, 0));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, Put(*w, KeyPkt(1000 + 1000 * (uint64_t)i)));
    ASSERT_EQ(0, w->Close());
  }
  w->Detach(&log, log.handler());
  EXPECT_EQ((std::vector<std::string>{dir / "a.mp4", dir / "a_1.mp4", dir / "a.mp4", dir / "a_2.mp4"}),
            log.names());
}

// Fails the n-th write (from 1) of an output file with err, or every write
// from the n-th on.
class WriteFault {
public:
  WriteFault(int nth, int err, bool onward = false) : m_nth(nth), m_err(err), m_onward(onward) {
    ZrIoSetFaultHook(&WriteFault::Hook, this);
  }
  ~WriteFault() { ZrIoSetFaultHook(nullptr, nullptr); }
  WriteFault(const WriteFault&) = delete;
  WriteFault& operator=(const WriteFault&) = delete;
  int writes = 0;

private:
  static int Hook(void* ctx, int op, const char*) {
    WriteFault* f = static_cast<WriteFault*>(ctx);
    if (op != ZR_IO_OP_WRITE) return 0;
    ++f->writes;
    return (f->writes == f->m_nth || (f->m_onward && f->writes > f->m_nth)) ? f->m_err : 0;
  }
  int m_nth, m_err;
  bool m_onward;
};

TEST(Mp4Writer, FailedSampleWriteIsAnsweredAndTheFileStaysReadable) {
  struct Case {
    const char* name;
    int err;
    int code;
  };
  const Case cases[] = {{"no space", ENOSPC, RESULT_DISK_FULL}, {"I/O error", EIO, RESULT_WRITE_FAILED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriterPtr w = NewWriter();
    ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
    // Two seconds of pictures reach the file (the layer writes about a
    // second of samples at a time) ...
    int i = 0;
    for (; i < 50; ++i) ASSERT_EQ(0, Put(*w, i == 0 ? KeyPkt(0) : PPkt(40 * (uint64_t)i, (uint8_t)i)));
    // ... then the disk refuses: the packet whose sample cannot be written
    // gets the write's code.
    int result = 0;
    {
      WriteFault fault(1, c.err, true);
      for (; i < 200 && result == 0; ++i) result = Put(*w, PPkt(40 * (uint64_t)i, (uint8_t)i));
    }
    EXPECT_EQ(c.code, result);
    // The close answers the failure met in the segment, and what reached
    // the file before it reads back whole.
    EXPECT_EQ(c.code, w->Close());
    Mp4File f = ReadMp4(dir / "a.mp4");
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(1u, f.tracks.size());
    const Mp4Track& v = f.tracks[0];
    ASSERT_GE(v.sizes.size(), 25u);
    for (size_t k = 1; k < v.sizes.size(); ++k)
      ASSERT_EQ((std::vector<Bytes>{Slice((uint8_t)k)}), SplitSample(f.Sample(v, k))) << k;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define ZR_TEST_SANITIZED 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#    define ZR_TEST_SANITIZED 1
#  endif
#endif

// Lowers the address-space limit of the process to what it uses now plus
// room, for its scope.
class AddressSpaceLimit {
public:
  explicit AddressSpaceLimit(size_t room) {
    getrlimit(RLIMIT_AS, &m_old);
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
      if (fscanf(f, "%ld", &pages) != 1) pages = 0;
      fclose(f);
    }
    struct rlimit lim = m_old;
    lim.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + room;
    ok = pages > 0 && setrlimit(RLIMIT_AS, &lim) == 0;
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &m_old); }
  bool ok;

private:
  struct rlimit m_old;
};

TEST(Mp4Writer, PictureThatCannotBeKeptWholeIsReportedNotHalfWritten) {
#if defined(ZR_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizers' allocators do not return null when memory runs out";
#else
  TempDir dir;
  WriterPtr w = NewWriter();
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  ASSERT_EQ(0, Put(*w, KeyPkt(0)));
  // A small slice, then one of 48 MiB that no buffer can be grown for.
  Bytes huge = Slice(9, 48u << 20);
  Pkt big{ZR_FRAME_VIDEO, ZR_CODEC_H264, 40, AnnexB({Slice(8), huge})};
  PacketPtr p = Build(big);
  ASSERT_NE(nullptr, p);
  int r;
  {
    AddressSpaceLimit limit(16u << 20);
    ASSERT_TRUE(limit.ok);
    CPacket* raw = p.get();
    r = w->WriteFrame(raw);
  }
  EXPECT_EQ(RESULT_NO_MEMORY, r);
  ASSERT_EQ(0, Put(*w, PPkt(80, 7)));
  ASSERT_EQ(0, w->Close());
  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(1u, f.tracks.size());
  // The key frame and the picture after: nothing of the one that did not fit.
  ASSERT_EQ(2u, f.tracks[0].sizes.size());
  EXPECT_EQ((std::vector<Bytes>{Slice(7)}), SplitSample(f.Sample(f.tracks[0], 1)));
#endif
}

// A tmpfs of its own size, unmounted at the end of the scope.
class SmallFileSystem {
public:
  SmallFileSystem(const std::string& where, const char* size) : m_where(where) {
    std::string opts = std::string("size=") + size;
    mounted = mount("tmpfs", where.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted && umount(m_where.c_str()) != 0) umount2(m_where.c_str(), MNT_DETACH);
  }
  bool mounted;

private:
  std::string m_where;
};

TEST(Mp4Writer, FullFileSystemAnswersDiskFullAndKeepsWhatFitted) {
  TempDir dir;
  SmallFileSystem fs(dir.path(), "256k");
  if (!fs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here; the full-disk case is not run";
  NoDiskReserve reserve;
  WriterPtr w = NewWriter();
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  int first = 0, written = 0;
  for (int i = 0; i < 200 && first == 0; ++i) {
    Pkt k = i == 0 ? KeyPkt(0) : PPkt(40 * (uint64_t)i, (uint8_t)i);
    k.payload.resize(4000, (uint8_t)i);
    first = Put(*w, k);
    if (first == 0) ++written;
  }
  EXPECT_EQ(RESULT_DISK_FULL, first);
  EXPECT_EQ(RESULT_DISK_FULL, w->Close());
  // The file still reads: moov went in, in the place of the last samples
  // where it did not fit behind them, and every sample left is whole.
  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(1u, f.tracks.size());
  const Mp4Track& v = f.tracks[0];
  EXPECT_GT(v.sizes.size(), 0u);
  EXPECT_LE((int)v.sizes.size(), written);
  for (size_t k = 1; k < v.sizes.size(); ++k) {
    Bytes want = Slice((uint8_t)k);
    want.resize(4000 - 4, (uint8_t)k);  // the packet's start code is not kept
    ASSERT_EQ((std::vector<Bytes>{want}), SplitSample(f.Sample(v, k))) << k;
  }
}

}  // namespace

namespace {

// Counts the output file's flushes to the disk.
struct FlushCounter {
  int flushes = 0;
  FlushCounter() { ZrIoSetFaultHook(&Hook, this); }
  ~FlushCounter() { ZrIoSetFaultHook(nullptr, nullptr); }
  static int Hook(void* ctx, int op, const char*) {
    if (op == ZR_IO_OP_FLUSH) ++static_cast<FlushCounter*>(ctx)->flushes;
    return 0;
  }
};

TEST(Mp4Writer, SyncInTheUrlPutsEachFragmentOnTheDisk) {
  struct Case {
    const char* url;
    bool syncs;
  };
  const Case cases[] = {
      {"filew://local?format=mp4&", false},
      {"filew://local?format=mp4&sync=1&", true},
      {"filew://local?format=mp4&nosync=1&", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TempDir dir;
    WriterPtr w = NewWriter();
    w->SetFactoryUrl(c.url);
    FlushCounter counter;
    ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
    // Three seconds of pictures: three fragments and the close.
    for (uint64_t t = 0; t < 3000; t += 40) ASSERT_EQ(0, Put(*w, t % 1000 == 0 ? KeyPkt(t) : PPkt(t)));
    const int beforeClose = counter.flushes;
    ASSERT_EQ(0, w->Close());
    EXPECT_EQ(c.syncs ? 2 : 0, beforeClose);  // the third fragment waits for its end
    EXPECT_EQ(c.syncs ? 4 : 0, counter.flushes);
    EXPECT_TRUE(ReadMp4(dir / "a.mp4").ok);
  }
}

}  // namespace

namespace {

void WriteFile(const std::string& path, const char* text) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fputs(text, f);
  fclose(f);
}

TEST(Mp4Writer, SegmentsAreNewFilesMadeThroughTheModulesOpen) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& dir)> before;
    int open;  // what Open answers
  };
  const Case cases[] = {
      {"a FIFO of that name", [](const std::string& p, const std::string&) { ASSERT_EQ(0, mkfifo(p.c_str(), 0644)); },
       RESULT_OPEN_FAILED},
      {"a folder of that name", [](const std::string& p, const std::string&) { ASSERT_EQ(0, mkdir(p.c_str(), 0755)); },
       RESULT_OPEN_FAILED},
      // The old file keeps its bytes under its other name: replaced, not written over.
      {"an existing file",
       [](const std::string& p, const std::string& d) {
         WriteFile(p, "old bytes");
         ASSERT_EQ(0, link(p.c_str(), (d + "/other").c_str()));
       },
       0},
      // The link goes; what it named is left alone.
      {"a symbolic link",
       [](const std::string& p, const std::string& d) {
         WriteFile(d + "/other", "old bytes");
         ASSERT_EQ(0, symlink((d + "/other").c_str(), p.c_str()));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "a.mp4";
    c.before(path, dir.path());
    WriterPtr w = NewWriter();
    ASSERT_EQ(c.open, w->Open(path.c_str(), 0, 0, 0));
    if (c.open != 0) continue;
    ASSERT_EQ(0, Put(*w, KeyPkt(1000)));
    ASSERT_EQ(0, w->Close());
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(ReadMp4(path).ok);
    const Bytes old = ReadAll(dir / "other");
    EXPECT_EQ("old bytes", std::string(old.begin(), old.end()));
  }
}

TEST(Mp4Writer, ANameAnotherWriterHoldsIsRefused) {
  TempDir dir;
  WriterPtr first = NewWriter(), second = NewWriter();
  ASSERT_EQ(0, first->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  ASSERT_EQ(0, Put(*first, KeyPkt(1000)));
  EXPECT_EQ(RESULT_OPEN_FAILED, second->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  ASSERT_EQ(0, Put(*first, PPkt(1040)));
  ASSERT_EQ(0, first->Close());
  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(2u, f.tracks[0].sizes.size());
}

// A segment begun on a full disk (its head cannot be written): the writer
// answers RESULT_DISK_FULL, which a host meets by making room, and leaves
// no file behind, at the first segment and at a rotation.
TEST(Mp4Writer, ASegmentBegunOnAFullDiskIsDiskFullAndLeavesNoFile) {
  struct FullWrites {
    FullWrites() { ZrIoSetFaultHook(&Hook, nullptr); }
    ~FullWrites() { ZrIoSetFaultHook(nullptr, nullptr); }
    static int Hook(void*, int op, const char*) { return op == ZR_IO_OP_WRITE ? ENOSPC : 0; }
  };
  for (bool atRotation : {false, true}) {
    SCOPED_TRACE(atRotation ? "at a rotation" : "the first segment");
    TempDir dir;
    WriterPtr w = NewWriter();
    if (atRotation) {
      ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 1, 2));
      for (uint64_t t = 1000; t < 3000; t += 40) ASSERT_EQ(0, Put(*w, t == 1000 ? KeyPkt(t) : PPkt(t)));
      FullWrites full;
      EXPECT_EQ(RESULT_DISK_FULL, Put(*w, KeyPkt(3000)));
    } else {
      FullWrites full;
      EXPECT_EQ(RESULT_DISK_FULL, w->Open((dir / "a.mp4").c_str(), 0, 1, 2));
    }
    w->Close();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(atRotation ? std::vector<std::string>{"a.mp4"} : std::vector<std::string>{}, names);
  }
}

// The recording time a segment states (mvhd in seconds, a \xA9day tag to the
// millisecond) is that of its time line's start: the first picture's, or
// that of the sound recorded before it, which the time line begins with.
struct CreationCase {
  const char* name;
  std::vector<Pkt> packets;
  uint64_t startTs;  // the packet time the segment must state
};
void PrintTo(const CreationCase& c, std::ostream* os) { *os << c.name; }

class Mp4CreationTime : public ::testing::TestWithParam<CreationCase> {};

TEST_P(Mp4CreationTime, IsTheTimeLinesStartToTheMillisecond) {
  const CreationCase& c = GetParam();
  TempDir dir;
  WriterPtr w = NewWriter();
  ASSERT_EQ(0, w->Open((dir / "a.mp4").c_str(), 0, 0, 0));
  for (const Pkt& k : c.packets) ASSERT_EQ(0, Put(*w, k));
  ASSERT_EQ(0, w->Close());
  const int64_t ms = Build(KeyPkt(c.startTs))->FrameGetTime().GetMilliseconds();
  Mp4File f = ReadMp4(dir / "a.mp4");
  ASSERT_TRUE(f.ok);
  const Bytes& b = f.bytes;
  auto top = Mp4Children(b, 0, b.size());
  const Mp4Box* moov = Mp4Find(top, "moov");
  ASSERT_NE(nullptr, moov);
  auto kids = Mp4Children(b, moov->Body(), moov->End());
  const Mp4Box* mvhd = Mp4Find(kids, "mvhd");
  ASSERT_NE(nullptr, mvhd);
  // Version 1: 64-bit seconds since 1904.
  EXPECT_EQ((uint64_t)(ms / 1000) + 2082844800u, BE64(&b[mvhd->Body() + 4]));
  const Mp4Box* udta = Mp4Find(kids, "udta");
  ASSERT_NE(nullptr, udta);
  auto tags = Mp4Children(b, udta->Body(), udta->End());
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(std::string("\xA9" "day"), tags[0].type);
  const time_t secs = (time_t)(ms / 1000);
  struct tm t;
  gmtime_r(&secs, &t);
  char want[96];
  snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, (int)(ms % 1000));
  const uint16_t len = BE16(&b[tags[0].Body()]);
  EXPECT_EQ(std::string(want), std::string(b.begin() + (long)tags[0].Body() + 4,
                                           b.begin() + (long)tags[0].Body() + 4 + len));
}

INSTANTIATE_TEST_SUITE_P(
    Times, Mp4CreationTime,
    ::testing::Values(
        // Audio before the recording starts (the first key frame) is not in it.
        CreationCase{"audio_before_the_recording",
                     {Audio(ZR_CODEC_G711A, 1000, 160), KeyPkt(1234), PPkt(1274)}, 1234},
        // Sound of 21 ms before the first picture, coming after it (MPEG-TS).
        CreationCase{"sound_recorded_before_the_picture",
                     {KeyPkt(1234), Audio(ZR_CODEC_G711A, 1213, 160), PPkt(1274), Audio(ZR_CODEC_G711A, 1233, 160)},
                     1213},
        CreationCase{"sound_after_the_picture",
                     {KeyPkt(1234), Audio(ZR_CODEC_G711A, 1250, 160), PPkt(1274), Audio(ZR_CODEC_G711A, 1270, 160)},
                     1234},
        CreationCase{"video_only", {KeyPkt(1234), PPkt(1274)}, 1234}),
    [](const ::testing::TestParamInfo<CreationCase>& i) { return std::string(i.param.name); });

}  // namespace
