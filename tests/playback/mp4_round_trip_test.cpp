// Round trips with the MP4 writer: every packet that went in comes back from
// the MP4 reader, in order, with its bytes, its kind and its time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "dav_file_w.h"
#include "dav_reader.h"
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

// Reordered pictures: a B-frame stream recorded into DAV, converted to MP4
// and played back gives every packet, in decode order, the time it was
// recorded with (its presentation time), not its decoding time.
TEST(Mp4RoundTripTest, ReorderedPicturesKeepTheirTimesThroughDavAndMp4) {
  UseUtc();
  TempDir dir;
  // Decode order I0 P3 B1 B2 P6 B4 B5 ..., 40 ms a picture, a key picture
  // every 12; A-law in 20 ms packets in between.
  const CZrTime origin(ZrPackTime(2024, 1, 1, 0, 0, 0), 0);
  std::vector<CPacket*> in;
  int audio = 0;
  auto addAudio = [&](int64_t upTo) {
    for (; audio * 20 <= upTo; ++audio) {
      PacketFields f;
      f.type = ZR_FRAME_AUDIO;
      f.codec = ZR_CODEC_G711A;
      f.time = origin;
      f.time.Add(audio * 20);
      f.ts = audio * 20;
      in.push_back(NewPacket(f, Filler(160, (uint8_t)audio)));
    }
  };
  std::vector<int> order;
  for (int gop = 0; gop < 4; ++gop) {
    int b = gop * 12;
    order.push_back(b);
    for (int k = 1; k < 12; k += 3) {
      if (k + 2 < 12) order.push_back(b + k + 2);
      order.push_back(b + k);
      if (k + 1 < 12) order.push_back(b + k + 1);
    }
  }
  for (size_t d = 0; d < order.size(); ++d) {
    int n = order[d];
    PacketFields f;
    f.type = n % 12 == 0 ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO;
    f.codec = ZR_CODEC_H264;
    f.width = 160;
    f.height = 120;
    f.time = origin;
    f.time.Add(n * 40);
    f.ts = n * 40;
    Bytes slice = Nal(n % 12 == 0 ? 0x65 : 0x41, 60);
    slice[2] = (uint8_t)(0x80 | n);
    Bytes payload = n % 12 == 0 ? AnnexB({{4, kSps160}, {4, kPps264}, {4, slice}}) : AnnexB({{4, slice}});
    in.push_back(NewPacket(f, payload));
    addAudio((int64_t)d * 40);
  }

  std::string dav = dir.File("bf.dav");
  CZrDavFileW* dw = new CZrDavFileW();
  ASSERT_EQ(dw->Open(dav.c_str(), 0, 0, 1), 0);
  for (CPacket* p : in) ASSERT_EQ(dw->WriteFrame(p), 0);
  ASSERT_EQ(dw->Close(), 0);
  dw->Release();
  for (CPacket* p : in) p->Release();

  // The DAV recording as the converter reads it, into the MP4 writer.
  DirectReader<CZrDavFileR> dr("dav");
  ASSERT_EQ(dr.OpenDirect(dav), 0);
  ASSERT_EQ(dr.IndexDirect(), 0);
  std::string mp4 = dir.File("bf.mp4");
  CZrMP4FileW* w = new CZrMP4FileW();
  ASSERT_EQ(w->Open(mp4.c_str(), 0, 0, 1), 0);
  std::vector<std::pair<bool, int64_t>> davVideo;  // key, ms from the first picture
  int64_t first = -1;
  for (;;) {
    CPacket* p = dr.Locked([&] { return dr.ReadFrame(); });
    if (!p) break;
    if (p->FrameIsVideo()) {
      int64_t ms = p->FrameGetTime().GetMilliseconds();
      if (first < 0) first = ms;
      davVideo.push_back({p->FrameIsKey(), ms - first});
    }
    ASSERT_EQ(w->WriteFrame(p), 0);
    p->Release();
  }
  ASSERT_EQ(w->Close(), 0);
  w->Release();
  ASSERT_EQ(davVideo.size(), order.size());

  Mp4Reader r;
  ASSERT_EQ(r.OpenDirect(mp4), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<Got> got = r.ReadAll();
  std::vector<const Got*> video;
  for (const Got& g : got)
    if (g.type != ZR_FRAME_AUDIO) video.push_back(&g);
  ASSERT_EQ(video.size(), davVideo.size());
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i]->ms, davVideo[i].second) << "picture " << i << " (decode order)";
    EXPECT_EQ(video[i]->type == ZR_FRAME_VIDEO_KEY, davVideo[i].first) << i;
    ASSERT_GE(video[i]->payload.size(), 60u);
    EXPECT_EQ(video[i]->payload[video[i]->payload.size() - 58], (uint8_t)(0x80 | order[i])) << i;
  }
}

// Ten seconds of 25 fps video with a key picture every 25 and A-law in
// 20 ms packets, in time order.
std::vector<In> TenSeconds() {
  std::vector<In> in;
  for (int ms = 0, frame = 0, audio = 0; ms < 10000; ms += 20) {
    if (ms % 40 == 0) {
      In v{true, frame % 25 == 0, ms, {}};
      Bytes slice = Nal(v.key ? 0x65 : 0x41, 200);
      slice[3] = (uint8_t)(0x80 | (frame & 0x7F));
      slice[4] = (uint8_t)(0x80 | (frame >> 7));
      v.payload = v.key ? AnnexB({{4, kSps160}, {4, kPps264}, {4, slice}}) : AnnexB({{4, slice}});
      in.push_back(v);
      ++frame;
    }
    in.push_back(In{false, false, ms, Filler(160, (uint8_t)audio++)});
  }
  return in;
}

// Per kind, the packets read are the first ones written, with their bytes
// and times.
void ExpectPrefix(const std::vector<In>& in, const std::vector<Got>& got, size_t* videoOut) {
  size_t v = 0, a = 0;
  std::vector<const In*> vin, ain;
  for (const In& k : in) (k.video ? vin : ain).push_back(&k);
  for (const Got& g : got) {
    bool video = g.type != ZR_FRAME_AUDIO;
    const std::vector<const In*>& from = video ? vin : ain;
    size_t& i = video ? v : a;
    ASSERT_LT(i, from.size());
    EXPECT_EQ(g.payload, from[i]->payload) << (video ? "video " : "audio ") << i;
    EXPECT_EQ(g.ms, from[i]->ms) << (video ? "video " : "audio ") << i;
    ++i;
  }
  *videoOut = v;
}

// A recorder killed while writing leaves the fragments it had handed over:
// the file plays to the last whole one, every packet with its bytes and time.
TEST(Mp4RoundTripTest, KilledRecordingPlaysToItsLastWholeFragment) {
  UseUtc();
  TempDir dir;
  std::vector<In> in = TenSeconds();
  std::string path = dir.File("live.mp4");
  CZrMP4FileW* w = new CZrMP4FileW();
  ASSERT_EQ(w->Open(path.c_str(), 0, 0, 1), 0);
  size_t half = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    CPacket* p = Build(in[i], ZR_CODEC_H264);
    ASSERT_EQ(w->WriteFrame(p), 0);
    p->Release();
    if (in[i].ms == 6500 && !half) half = i;
  }
  (void)half;
  // What the disk holds now, as a kill would leave it.
  std::string killed = dir.File("killed.mp4");
  WriteFile(killed, ReadAll(path));
  ASSERT_EQ(w->Close(), 0);
  w->Release();

  Mp4Reader r;
  ASSERT_EQ(r.OpenDirect(killed), 0);
  ASSERT_EQ(r.IndexDirect(), 0);
  std::vector<Got> got = r.ReadAll();
  size_t video = 0;
  ExpectPrefix(in, got, &video);
  // Fragments are cut at least every second of media.
  EXPECT_GE(video, 250u - 25u - 25u);
  // Its description ends with the last whole sample it holds.
  CZrFileDesc d(Mp4Url(killed).c_str());
  Mp4Reader desc;
  ASSERT_EQ(desc.GetFileDesc(&d), 0);
  EXPECT_EQ(d.videoCodec, ZR_CODEC_H264);
  EXPECT_EQ(d.audioCodec, ZR_CODEC_G711A);
  const int64_t end = CZrTime::GetTimeSpan(d.GetTimeE(), CZrMP4FileR::TimeBase());
  EXPECT_GE(end, got.back().ms);
  EXPECT_LE(end, got.back().ms + 80);
  // Seeks and backward play over the fragments' key pictures.
  CZrTime at = CZrMP4FileR::TimeBase();
  at.Add(4060);
  EXPECT_EQ(r.Seek(&at), 4u);
  CPacket* p = r.Read();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->FrameIsKey());
  EXPECT_EQ(Take(p).ms, 5000);
  p->Release();
  r.SetBackward(true);
  std::vector<Got> back;
  for (const Got& g : r.ReadAll())
    if (g.type != ZR_FRAME_AUDIO) back.push_back(g);
  ASSERT_EQ(back.size(), 6u);
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].type, ZR_FRAME_VIDEO_KEY);
    EXPECT_EQ(back[i].ms, 5000 - (int64_t)i * 1000) << i;
  }
}

class PayloadCollector : public CZrObject {
public:
  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    std::lock_guard<std::mutex> l(mu);
    if (id == MSG_STREAM_FRAME) {
      CPacket* p = static_cast<CPacket*>(param1);
      if (p->FrameIsVideo()) ++video;
      got.push_back(Take(p));
    }
    cv.notify_all();
    return 0;
  }
  template <class P>
  bool WaitFor(P pred, int seconds = 20) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(seconds), [&] { return pred(); });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  size_t video = 0;
};

// A recording still being written is followed as it grows, fragment by
// fragment, to its close.
TEST(Mp4RoundTripTest, RecordingBeingWrittenIsFollowed) {
  UseUtc();
  TempDir dir;
  std::vector<In> in = TenSeconds();
  std::string path = dir.File("growing.mp4");
  CZrMP4FileW* w = new CZrMP4FileW();
  ASSERT_EQ(w->Open(path.c_str(), 0, 0, 1), 0);
  size_t i = 0;
  for (; i < in.size() && in[i].ms < 2500; ++i) {
    CPacket* p = Build(in[i], ZR_CODEC_H264);
    ASSERT_EQ(w->WriteFrame(p), 0);
    p->Release();
  }
  CZrMP4FileR* r = new CZrMP4FileR();
  PayloadCollector c;
  ASSERT_EQ(r->Attach(&c, ZR_HANDLER(PayloadCollector::OnSignal)), 0);
  CZrUrl url(Mp4Url(path).c_str());
  ASSERT_EQ(r->Open(&url), 0);
  ASSERT_TRUE(c.WaitFor([&] { return c.video >= 25; }));
  for (; i < in.size(); ++i) {
    CPacket* p = Build(in[i], ZR_CODEC_H264);
    ASSERT_EQ(w->WriteFrame(p), 0);
    p->Release();
  }
  ASSERT_EQ(w->Close(), 0);
  w->Release();
  EXPECT_TRUE(c.WaitFor([&] { return c.video >= 250; }));
  r->Close();
  r->Release();
  size_t video = 0;
  std::lock_guard<std::mutex> l(c.mu);
  ExpectPrefix(in, c.got, &video);
  EXPECT_EQ(video, 250u);
}

// The top-level boxes of a file, in order.
std::vector<std::string> TopBoxes(const Bytes& b) {
  std::vector<std::string> out;
  for (uint64_t at = 0; at + 8 <= b.size();) {
    uint64_t size = (uint64_t)b[at] << 24 | (uint64_t)b[at + 1] << 16 | (uint64_t)b[at + 2] << 8 | b[at + 3];
    if (size == 1 && at + 16 <= b.size()) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | b[at + 8 + i];
    }
    out.emplace_back(reinterpret_cast<const char*>(&b[at + 4]), 4);
    if (size < 8) break;
    at += size;
  }
  return out;
}

std::string Repair(const std::string& file, int* status) {
  return RunCommand("ZRRECORD_LIB=" ZR_BUILD_DIR "/lib/libZrRecord.so " ZR_BUILD_DIR "/bin/zrrecord repair " + file +
                        " 2>&1",
                    status);
}

// zrrecord repair of a killed recording: a plain MP4 beside it with every
// packet the killed file plays, the killed file untouched; another writer's
// fragmented file likewise, judged by ffprobe; a file whose sample
// boundaries are written nowhere is refused with the reason.
TEST(Mp4RoundTripTest, RepairFinalisesFragmentedFilesBesideThem) {
#if defined(_WIN32)
  GTEST_SKIP() << "repair runs zrrecord and ffprobe judges it, which the Windows tests lack";
#endif
  UseUtc();
  TempDir dir;
  std::vector<In> in = TenSeconds();
  std::string path = dir.File("live.mp4");
  CZrMP4FileW* w = new CZrMP4FileW();
  ASSERT_EQ(w->Open(path.c_str(), 0, 0, 1), 0);
  for (size_t i = 0; i < in.size() && in[i].ms < 7000; ++i) {
    CPacket* p = Build(in[i], ZR_CODEC_H264);
    ASSERT_EQ(w->WriteFrame(p), 0);
    p->Release();
  }
  std::string killed = dir.File("killed.mp4");
  const Bytes killedBytes = ReadAll(path);
  WriteFile(killed, killedBytes);
  ASSERT_EQ(w->Close(), 0);
  w->Release();

  int status = -1;
  std::string out = Repair(killed, &status);
  ASSERT_EQ(status, 0) << out;
  std::string repaired = dir.File("killed.repaired.mp4");
  EXPECT_EQ(ReadAll(killed), killedBytes);
  std::vector<std::string> boxes = TopBoxes(ReadAll(repaired));
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  Mp4Reader a, b;
  ASSERT_EQ(a.OpenDirect(killed), 0);
  ASSERT_EQ(a.IndexDirect(), 0);
  ASSERT_EQ(b.OpenDirect(repaired), 0);
  ASSERT_EQ(b.IndexDirect(), 0);
  std::vector<Got> ga = a.ReadAll(), gb = b.ReadAll();
  ASSERT_GT(ga.size(), 400u);
  ASSERT_EQ(ga.size(), gb.size());
  for (size_t i = 0; i < ga.size(); ++i) {
    EXPECT_EQ(ga[i].type, gb[i].type) << i;
    EXPECT_EQ(ga[i].ms, gb[i].ms) << i;
    EXPECT_EQ(ga[i].payload, gb[i].payload) << i;
  }

  // ffmpeg's fragmented file: ffprobe sees the same packets in the repair.
  std::string frag = dir.File("frag.mp4");
  ASSERT_EQ(system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
                    "-f lavfi -i sine=r=8000 -t 2 -c:v libx264 -bf 2 -g 12 -c:a aac "
                    "-movflags frag_keyframe+empty_moov+default_base_moof " + frag).c_str()),
            0);
  out = Repair(frag, &status);
  ASSERT_EQ(status, 0) << out;
  // Per stream (the repair interleaves a second of each track at a time).
  auto probe = [](const std::string& f, const char* stream) {
    return RunCommand(std::string("ffprobe -v error -select_streams ") + stream +
                      " -show_entries packet=pts,dts,size,flags -of csv " + f);
  };
  for (const char* stream : {"v:0", "a:0"}) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(probe(dir.File("frag.repaired.mp4"), stream), probe(frag, stream));
  }

  // A segment without moov and without fragments.
  std::string bare = dir.File("bare.mp4");
  Bytes head = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0,
                0, 0, 0, 16, 'm', 'd', 'a', 't', 0, 0, 0, 4, 0x65, 1, 2, 3};
  WriteFile(bare, head);
  out = Repair(bare, &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("neither a movie box nor fragments"), std::string::npos) << out;
  EXPECT_NE(access(dir.File("bare.repaired.mp4").c_str(), F_OK), 0);
}

}  // namespace
