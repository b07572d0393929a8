// The audio codec object: G.711 and G.726 decoding, AAC-LC encoding, output
// delivery and the answers to bad input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zr_codec.h"
#include "zr_g711.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// Its constructor runs while the file's globals are set up, before the first test, so the
// conversions between calendar time and milliseconds in these tests don't depend on the machine's
// zone.
struct TzUtc {
  TzUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
} g_tz;

const CZrTime kBaseTime(ZrPackTime(2024, 3, 1, 12, 0, 0), 0);

// An audio record with the given payload.
CPacket* MakeAudio(uint8_t codec, const void* payload, uint32_t bytes, uint8_t channels = 1,
                   uint16_t freq = 8000, uint64_t timeStamp = 0,
                   const CZrTime& time = CZrTime()) {
  // The packet has room for the head and exactly bytes of payload. The caller takes over the
  // reference and has to release it, normally through PacketRef.
  CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + bytes);
  p->FrameSetType(ZR_FRAME_AUDIO);
  p->FrameSetCodec(codec);
  p->FrameSetChnNum(channels);
  p->FrameSetFreq(freq);
  p->FrameSetBits(16);
  p->FrameSetLength(bytes);
  p->FrameSetTime(time);
  p->FrameSetTimeStamp(timeStamp);
  // The empty-payload cases pass a null pointer, and memcpy must not be given one even for zero
  // bytes.
  if (bytes) memcpy(p->FrameGetData(), payload, bytes);
  return p;
}

// Holds one reference and gives it back at the end of the scope, also when an ASSERT leaves the
// test early. Copying is off because two holders would release the same reference twice. A null
// packet is allowed, as one of the bad-input cases needs it.
struct PacketRef {
  CPacket* p;
  explicit PacketRef(CPacket* q) : p(q) {}
  ~PacketRef() {
    if (p) p->Release();
  }
  PacketRef(const PacketRef&) = delete;
  PacketRef& operator=(const PacketRef&) = delete;
};

// The same arrangement for a codec from the factory. Tests that delete or release the codec
// themselves use a bare pointer instead, or it would be released twice.
struct CodecRef {
  IZrAudioCodec* c;
  CodecRef() : c(ZrCodecGetInterface("IZrAudioCodec", 0)) {}
  ~CodecRef() {
    if (c) c->Release();
  }
  IZrAudioCodec* operator->() const { return c; }
  CodecRef(const CodecRef&) = delete;
  CodecRef& operator=(const CodecRef&) = delete;
};

// What a handler saw of one output packet.
struct Output {
  CZrObject* sender;
  uint32_t id;
  void* param2;
  int type;
  uint8_t codec, channels, bits;
  uint16_t freq;
  uint64_t timeStamp;
  int64_t timeMs;
  std::vector<uint8_t> payload;
};

// A receiver that records what it is handed. The payload bytes are copied, so a test can look at
// them long after the handler has returned and the packet is gone.
class Collector : public CZrObject {
public:
  int OnOutput(CZrObject* sender, uint32_t id, void* param1, void* param2) {
    CPacket* p = static_cast<CPacket*>(param1);
    // The values are matched to the members of Output by position, so the two orders have to
    // change together.
    Output o{sender, id, param2, p->FrameGetType(), p->FrameGetCodec(), p->FrameGetChnNum(),
             p->FrameGetBits(), p->FrameGetFreq(), p->FrameGetTimeStamp(),
             p->FrameGetTime().GetMilliseconds(),
             std::vector<uint8_t>(p->FrameGetData(), p->FrameGetData() + p->FrameGetLength())};
    outputs.push_back(std::move(o));
    return 0;
  }
  // Joins the payloads of all outputs into one run of samples, low byte first. An odd last byte in
  // a payload would be left out.
  std::vector<int16_t> Samples() const {
    std::vector<int16_t> s;
    for (const Output& o : outputs)
      for (size_t i = 0; i + 1 < o.payload.size(); i += 2)
        s.push_back((int16_t)(o.payload[i] | (o.payload[i + 1] << 8)));
    return s;
  }
  std::vector<Output> outputs;
};

int InputOnce(IZrAudioCodec* c, uint8_t codec, const void* data, uint32_t bytes,
              uint8_t channels = 1, uint16_t freq = 8000) {
  // For tests that don't look at stamps: the timestamp is 0 and the calendar time empty. This
  // function's reference ends with the return.
  PacketRef p(MakeAudio(codec, data, bytes, channels, freq));
  return c->Input(p.p);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  // A file that can't be opened gives an empty vector and no error, so callers have to check for
  // that themselves.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<int16_t> Sine(int count, double freq, double amplitude) {
  std::vector<int16_t> s(count);
  // The rate is fixed at 8000 Hz, so a 1000 Hz tone repeats every 8 samples. The amplitude has to
  // stay within 32767 for the cast to hold.
  for (int i = 0; i < count; ++i) s[i] = (int16_t)std::lround(amplitude * std::sin(2 * kPi * freq * i / 8000.0));
  return s;
}

// The frequency, on a 10 Hz grid below 4 kHz, that holds most of the signal's energy.
double DominantFrequency(const std::vector<float>& x) {
  double best = 0, bestPower = -1;
  for (double f = 50; f < 4000; f += 10) {
    // This is the Goertzel recurrence: for one frequency it needs just the last two states s1 and
    // s2, and the power follows from them after the last sample. c holds 2 cos w, used both in the
    // loop and in the final formula.
    double w = 2 * kPi * f / 8000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (float v : x) {
      double s0 = v + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    // The strict comparison keeps the lowest frequency on a tie. Silence or an empty input has
    // power 0 everywhere and so answers 50, far from the 1000 Hz that the tests look for.
    if (power > bestPower) {
      bestPower = power;
      best = f;
    }
  }
  return best;
}

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

std::string MakeTempDir() {
  std::string t = testing::TempDir() + "zr_codec_XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable, terminated
  // buffer. The result is an empty string if the directory can't be made.
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back(0);
  const char* d = mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

// ---------------------------------------------------------------------------

TEST(AudioCodecFactory, OnlyTheCodecNameGivesAnObject) {
  // The whole name has to match, but not its case: a trailing space or a shortened name gives no
  // object, and neither does null.
  struct Case {
    const char* name;
    bool object;
  } cases[] = {
      {"IZrAudioCodec", true}, {"izraudiocodec", true}, {"IZRAUDIOCODEC", true},
      {"IZrAudioCodec ", false}, {"IZrAudio", false},   {"IZrVideoCodec", false},
      {"", false},              {nullptr, false},
  };
  for (const Case& c : cases) {
    IZrAudioCodec* codec = ZrCodecGetInterface(c.name, 0);
    EXPECT_EQ(codec != nullptr, c.object) << (c.name ? c.name : "(null)");
    if (codec) {
      // The factory hands out the object with a count of 1, and both calls return the new count.
      // The second Release brings it to 0 and ends the object, so codec must not be used after it.
      EXPECT_EQ(codec->AddRef(), 2u);
      EXPECT_EQ(codec->Release(), 1u);
      EXPECT_EQ(codec->Release(), 0u);  // destroyed; the leak checker sees the rest
    }
  }
}

TEST(AudioCodecFactory, DestructorFreesAnOpenCodecWithBufferedSamples) {
  for (int mode : {ZR_CODEC_MODE_DECODE, ZR_CODEC_MODE_ENCODE}) {
    IZrAudioCodec* c = ZrCodecGetInterface("IZrAudioCodec", 0);
    Collector sink;
    ASSERT_EQ(c->Attach(&sink, ZR_HANDLER(Collector::OnOutput)), 0);
    ASSERT_EQ(c->Open(mode), 0);
    // 1500 samples are one full frame of 1024 and 476 left over, so the encoder still holds input
    // when it is deleted.
    std::vector<int16_t> pcm = Sine(1500, 1000, 8000);
    std::vector<uint8_t> g726(40, 0x5A);
    if (mode == ZR_CODEC_MODE_ENCODE)
      EXPECT_EQ(InputOnce(c, ZR_CODEC_PCM16, pcm.data(), 3000), 0);
    else
      EXPECT_EQ(InputOnce(c, ZR_CODEC_G726_32K, g726.data(), 40), 0);
    delete c;  // as a writer ends its encoder: no Close, no Release
  }
}

// Decoding -------------------------------------------------------------------

TEST(AudioCodecDecode, G711MatchesTheBaseLibraryTable) {
  // Pairs each codec number with the base library function that gives the expected sample for a
  // code.
  struct Case {
    uint8_t codec;
    int16_t (*expand)(uint8_t);
  } cases[] = {{ZR_CODEC_G711A, ZrAlawToLinear}, {ZR_CODEC_G711U, ZrUlawToLinear}};
  // A single packet holds all 256 possible codes, so every entry of the expansion is checked.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = (uint8_t)i;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.codec);
    CodecRef c;
    Collector sink;
    ASSERT_EQ(c->Attach(&sink, ZR_HANDLER(Collector::OnOutput)), 0);
    ASSERT_EQ(c->Open(ZR_CODEC_MODE_DECODE), 0);
    // The 250 ms show that the output takes over the whole calendar time of the input and not just
    // its seconds. The timestamp is a separate value and has to come through as well.
    const CZrTime time(ZrPackTime(2024, 3, 1, 12, 0, 5), 250);
    PacketRef in(MakeAudio(k.codec, all.data(), 256, 1, 8000, 123456789, time));
    ASSERT_EQ(c->Input(in.p), 0);
    ASSERT_EQ(sink.outputs.size(), 1u);
    const Output& o = sink.outputs[0];
    EXPECT_EQ(o.type, ZR_FRAME_AUDIO);
    EXPECT_EQ(o.codec, ZR_CODEC_PCM16);
    EXPECT_EQ(o.channels, 1);
    EXPECT_EQ(o.freq, 8000);
    EXPECT_EQ(o.bits, 16);
    EXPECT_EQ(o.timeStamp, 123456789u);
    EXPECT_EQ(o.timeMs, time.GetMilliseconds());
    std::vector<int16_t> got = sink.Samples();
    ASSERT_EQ(got.size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(got[i], k.expand((uint8_t)i)) << "code " << i;
  }
}

TEST(AudioCodecDecode, CopiesTheInputsChannelCountAndRate) {
  CodecRef c;
  Collector sink;
  c->Attach(&sink, ZR_HANDLER(Collector::OnOutput));
  ASSERT_EQ(c->Open(ZR_CODEC_MODE_DECODE), 0);
  uint8_t codes[4] = {0xD5, 0x55, 0x2A, 0xAA};
  // G.711 turns every code into one 16-bit sample whatever the channel count, so 4 codes give 8
  // bytes. The output keeps the input's 2 channels and 16000 Hz instead of falling back to 8000 Hz
  // mono.
  EXPECT_EQ(InputOnce(c.c, ZR_CODEC_G711A, codes, 4, 2, 16000), 0);
  ASSERT_EQ(sink.outputs.size(), 1u);
  EXPECT_EQ(sink.outputs[0].channels, 2);
  EXPECT_EQ(sink.outputs[0].freq, 16000);
  EXPECT_EQ(sink.outputs[0].payload.size(), 8u);
}

// Streams made by ffmpeg (tests/data/codec/make_fixtures.sh), cut into packets
// of several sizes: the decoder must carry its state across packets to give
// what ffmpeg decoded from the whole stream.
TEST(AudioCodecDecode, G726GivesWhatFfmpegDecodes) {
  // At 8000 samples a second, 32 kbit/s leaves 4 bits for a sample and so 2 samples in a byte,
  // while 16 kbit/s leaves 2 bits and 4 samples.
  struct Case {
    uint8_t codec;
    const char* stem;
    int samplesPerByte;
  } cases[] = {{ZR_CODEC_G726_32K, "g726_32k", 2}, {ZR_CODEC_G726_16K, "g726_16k", 4}};
  // With packets of one byte the decoder state has to survive a boundary after every 2 or 4
  // samples. With 100000 a stream of up to that size goes in as one piece.
  const uint32_t packetSizes[] = {1, 37, 160, 100000};
  for (const Case& k : cases) {
    const std::string dir = std::string(ZR_TEST_DATA) + "/codec/";
    std::vector<uint8_t> stream = ReadFile(dir + k.stem + ".g726");
    std::vector<uint8_t> refBytes = ReadFile(dir + k.stem + ".ref.s16");
    ASSERT_FALSE(stream.empty());
    ASSERT_EQ(refBytes.size(), stream.size() * k.samplesPerByte * 2);
    for (uint32_t packet : packetSizes) {
      SCOPED_TRACE(std::string(k.stem) + " packets of " + std::to_string(packet));
      // Each packet size gets a new codec, because state left over from the previous run would
      // change the first samples.
      CodecRef c;
      Collector sink;
      c->Attach(&sink, ZR_HANDLER(Collector::OnOutput));
      ASSERT_EQ(c->Open(ZR_CODEC_MODE_DECODE), 0);
      for (size_t at = 0; at < stream.size(); at += packet) {
        uint32_t n = (uint32_t)std::min<size_t>(packet, stream.size() - at);
        ASSERT_EQ(InputOnce(c.c, k.codec, stream.data() + at, n), 0);
        ASSERT_EQ(sink.outputs.back().payload.size(), (size_t)n * k.samplesPerByte * 2);
        ASSERT_EQ(sink.outputs.back().codec, ZR_CODEC_PCM16);
      }
      std::vector<int16_t> got = sink.Samples();
      ASSERT_EQ(got.size() * 2, refBytes.size());
      // Just the largest difference is kept, so a wrong stream gives one failure and not one for
      // each sample. A 14-bit step is 4 in 16-bit samples, hence the limit.
      int worst = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        int16_t want = (int16_t)(refBytes[2 * i] | (refBytes[2 * i + 1] << 8));
        worst = std::max(worst, std::abs(got[i] - want));
      }
      // G.726 is bit-exact; one step of its 14-bit output is all that a
      // different rounding of the final shift could change.
      EXPECT_LE(worst, 4);
    }
  }
}

// Encoding -------------------------------------------------------------------

// Encodes PCM given in packets of `packet` bytes, stamped as a steady stream
// starting at kBaseTime (timestamp 5000 ms); returns the access units.
std::vector<Output> EncodePcm(const std::vector<int16_t>& pcm, uint32_t packet,
                              std::vector<size_t>* countAfterEach = nullptr) {
  CodecRef c;
  Collector sink;
  c->Attach(&sink, ZR_HANDLER(Collector::OnOutput));
  EXPECT_EQ(c->Open(ZR_CODEC_MODE_ENCODE), 0);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = pcm.size() * 2;
  for (size_t at = 0; at < total; at += packet) {
    uint32_t n = (uint32_t)std::min<size_t>(packet, total - at);
    // at counts bytes, and a sample has two. Byte 2048 is sample 1024, which lies 128 ms into the
    // stream and gets the timestamp 5128. packet must be even, since the encoder refuses an odd
    // number of bytes.
    int64_t ms = (int64_t)(at / 2) * 1000 / 8000;
    CZrTime t = kBaseTime;
    t.Add(ms);
    PacketRef p(MakeAudio(ZR_CODEC_PCM16, bytes + at, n, 1, 8000, 5000 + (uint64_t)ms, t));
    EXPECT_EQ(c->Input(p.p), 0);
    if (countAfterEach) countAfterEach->push_back(sink.outputs.size());
  }
  // Close delivers the units that the encoder still holds, so it has to come before the outputs
  // are returned.
  EXPECT_EQ(c->Close(), 0);
  return sink.outputs;
}

std::vector<uint8_t> WithAdts(const std::vector<Output>& units) {
  std::vector<uint8_t> out;
  for (const Output& u : units) {
    // The ADTS length counts the 7 header bytes too and is spread over three of them. For a length
    // of 203 the top two bits are 0, the next byte is 203 >> 3 = 25, and the low three bits, 3,
    // give (3 << 5) | 0x1F = 0x7F.
    const size_t len = u.payload.size() + 7;
    // MPEG-4, no CRC; AAC-LC, 8000 Hz (index 11), one channel.
    const uint8_t h[7] = {0xFF, 0xF1, (uint8_t)((1 << 6) | (11 << 2)),
                          (uint8_t)((1 << 6) | ((len >> 11) & 3)), (uint8_t)(len >> 3),
                          (uint8_t)(((len & 7) << 5) | 0x1F), 0xFC};
    out.insert(out.end(), h, h + 7);
    out.insert(out.end(), u.payload.begin(), u.payload.end());
  }
  return out;
}

TEST(AudioCodecEncode, OneRawUnitPer1024SamplesAfterTheEncoderDelay) {
  const std::vector<int16_t> pcm = Sine(8 * 1024, 1000, 10000);
  // The cut into packets must not change the number of units. 640 bytes don't divide a 2048-byte
  // frame evenly, and 16384 bytes are the whole signal in one packet.
  struct Case {
    uint32_t packet;
    std::vector<size_t> expectCounts;  // outputs after each input; empty: not checked
  } cases[] = {
      // 2048-byte blocks: the first fills the delay, then one unit per block.
      {2048, {0, 1, 2, 3, 4, 5, 6, 7}},
      {640, {}},
      {16384, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.packet);
    std::vector<size_t> counts;
    std::vector<Output> units = EncodePcm(pcm, k.packet, &counts);
    if (!k.expectCounts.empty()) {
      EXPECT_EQ(counts, k.expectCounts);
    }
    // Close flushes the last frame still held: 8 frames plus the priming unit.
    ASSERT_EQ(units.size(), 9u);
    // The units have to be bare AAC. A unit that starts with the 12 set bits of the ADTS sync word
    // would mean that a header had been left in front.
    for (const Output& u : units) {
      EXPECT_EQ(u.type, ZR_FRAME_AUDIO);
      EXPECT_EQ(u.codec, ZR_CODEC_AAC);
      EXPECT_EQ(u.channels, 1);
      EXPECT_EQ(u.freq, 8000);
      ASSERT_GE(u.payload.size(), 2u);
      EXPECT_FALSE(u.payload[0] == 0xFF && (u.payload[1] & 0xF0) == 0xF0) << "ADTS header";
    }
  }
}

TEST(AudioCodecEncode, UnitsCarryTheStampsOfTheirFirstSample) {
  // 640-byte packets (80 ms) do not line up with the 1024-sample units, so
  // most stamps fall inside a packet.
  const std::vector<int16_t> pcm = Sine(6000, 1000, 10000);
  // 6000 samples fill five frames and part of a sixth. The check on the count makes sure that the
  // loop below has enough units to look at.
  std::vector<Output> units = EncodePcm(pcm, 640);
  ASSERT_GE(units.size(), 6u);
  for (size_t k = 0; k < units.size(); ++k) {
    // Unit 0 primes the decoder and carries the first input's stamps.
    const int64_t firstSample = k == 0 ? 0 : (int64_t)(k - 1) * 1024;
    // A frame of 1024 samples lasts exactly 128 ms at 8000 Hz, so nothing is lost in the division.
    // Unit 3 starts at sample 2048, which gives 256 ms and the timestamp 5256.
    const int64_t ms = firstSample * 1000 / 8000;
    EXPECT_EQ(units[k].timeStamp, 5000u + (uint64_t)ms) << k;
    EXPECT_EQ(units[k].timeMs, kBaseTime.GetMilliseconds() + ms) << k;
  }
}

TEST(AudioCodecEncode, ConfigIsAacLc8000HzMono) {
  CodecRef c;
  uint8_t asc[64] = {};
  // The configuration exists only while the codec is open as an encoder. Both a new codec and an
  // open decoder answer that it is not ready.
  EXPECT_EQ(c->GetConfig(asc, sizeof asc), ZR_CODEC_NOT_READY);
  ASSERT_EQ(c->Open(ZR_CODEC_MODE_DECODE), 0);
  EXPECT_EQ(c->GetConfig(asc, sizeof asc), ZR_CODEC_NOT_READY);
  ASSERT_EQ(c->Close(), 0);
  ASSERT_EQ(c->Open(ZR_CODEC_MODE_ENCODE), 0);
  int n = c->GetConfig(asc, sizeof asc);
  // In binary 0x15 0x88 is 00010 1011 0001 000: object type 2 (AAC-LC), rate index 11 (8000 Hz),
  // one channel, and three zero bits.
  ASSERT_GE(n, 2);
  // The two bytes that MP4 files declare for this audio; anything after them
  // may only be the explicit "no SBR" extension (sync 0x2B7, type 5, flag 0).
  EXPECT_EQ(asc[0], 0x15);
  EXPECT_EQ(asc[1], 0x88);
  // 0x56 0xE5 splits into the 11 bits 01010110111, which are 0x2B7, and the 5 bits 00101, which
  // are type 5. The flag is the top bit of the last byte.
  if (n > 2) {
    ASSERT_EQ(n, 5);
    EXPECT_EQ(asc[2], 0x56);
    EXPECT_EQ(asc[3], 0xE5);
    EXPECT_EQ(asc[4], 0x00);
  }
  // The buffer has to hold the whole configuration: with room for a single byte the call reports
  // an error and not a partial result.
  EXPECT_EQ(c->GetConfig(asc, 1), ZR_CODEC_INVALID_ARG);
  EXPECT_EQ(c->GetConfig(nullptr, 64), ZR_CODEC_INVALID_ARG);
}

// The units decode, with nothing but the two configuration bytes an MP4
// file declares, back to the sine they were made from.
TEST(AudioCodecEncode, UnitsDecodeWithTheDeclaredTwoByteConfig) {
  const int n = 8000;
  std::vector<Output> units = EncodePcm(Sine(n, 1000, 10000), 2048);
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  ASSERT_NE(dec, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  // libavcodec frees the extradata together with the context, so it must come from its own
  // allocator. The zeroed padding is required because its bit readers may read past the end of the
  // data.
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  ctx->extradata[0] = 0x15;
  ctx->extradata[1] = 0x88;
  ctx->extradata_size = 2;
  ASSERT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<float> out;
  for (const Output& u : units) {
    ASSERT_EQ(av_new_packet(pkt, (int)u.payload.size()), 0);
    memcpy(pkt->data, u.payload.data(), u.payload.size());
    ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    // One packet may give no frame or several, so the decoder is asked until it has nothing more.
    // A frame is unreferenced before it is used for the next one.
    while (avcodec_receive_frame(ctx, frame) == 0) {
      EXPECT_EQ(frame->sample_rate, 8000);
      EXPECT_EQ(frame->ch_layout.nb_channels, 1);
      // The AAC decoder of libavcodec puts out planar float samples. With one channel, the first
      // plane is the whole sound.
      const float* s = reinterpret_cast<const float*>(frame->extended_data[0]);
      out.insert(out.end(), s, s + frame->nb_samples);
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  EXPECT_GE(out.size(), (size_t)n);
  EXPECT_LE(out.size(), (size_t)n + 2048);
  ASSERT_GT(out.size(), 2048u);
  // The first 2048 samples are left out, since they cover the priming unit and the start of the
  // tone. The tolerance of 10 is one step of the frequency grid.
  EXPECT_NEAR(DominantFrequency(std::vector<float>(out.begin() + 2048, out.end())), 1000, 10);
}

// ffmpeg, judging the units written as an ADTS stream, hears the same sine.
TEST(AudioCodecEncode, FfmpegDecodesTheUnitsAsTheSameSine) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const int n = 12000;  // 1.5 s
  std::vector<Output> units = EncodePcm(Sine(n, 1000, 10000), 2048);
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string aac = dir + "/sine.aac", raw = dir + "/sine.s16";
  {
    // The inner block closes the file, and so writes it out in full, before ffmpeg opens it.
    std::vector<uint8_t> adts = WithAdts(units);
    std::ofstream f(aac, std::ios::binary);
    f.write(reinterpret_cast<const char*>(adts.data()), (std::streamsize)adts.size());
  }
  // The -nostdin option keeps ffmpeg from reading the test's own input, and -y stops it from
  // asking about an existing file. The quotes let the temporary path contain spaces.
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f aac -i '" + aac +
                          "' -f s16le -c:a pcm_s16le -ac 1 -ar 8000 '" + raw + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<uint8_t> bytes = ReadFile(raw);
  std::vector<float> decoded;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    decoded.push_back((float)(int16_t)(bytes[i] | (bytes[i + 1] << 8)));
  std::remove(aac.c_str());
  std::remove(raw.c_str());
  // rmdir removes only an empty directory, so the two files have to go first.
  rmdir(dir.c_str());
  // 12000 samples need 12 frames, and with the priming unit that makes 13 * 1024 = 13312 samples.
  // The limits allow for this padding and for little more.
  EXPECT_GE(decoded.size(), (size_t)n);
  EXPECT_LE(decoded.size(), (size_t)n + 2048);
  ASSERT_GT(decoded.size(), 2048u);
  EXPECT_NEAR(DominantFrequency(std::vector<float>(decoded.begin() + 2048, decoded.end())), 1000,
              10);
}

// AAC to PCM: raw units (AAC-LC at the packet's rate and channels) and the
// same units in ADTS frames give the same sound, one PCM packet per unit with
// the unit's stamps.
TEST(AudioCodecDecode, AacRawAndAdtsGiveTheSameSine) {
  const int n = 12000;  // 1.5 s
  std::vector<Output> units = EncodePcm(Sine(n, 1000, 10000), 2048);
  ASSERT_GT(units.size(), 4u);
  std::vector<int16_t> decoded[2];
  for (int adts = 0; adts < 2; ++adts) {
    SCOPED_TRACE(adts ? "ADTS" : "raw");
    CodecRef c;
    Collector sink;
    c->Attach(&sink, ZR_HANDLER(Collector::OnOutput));
    ASSERT_EQ(c->Open(ZR_CODEC_MODE_DECODE), 0);
    // The timestamps advance by 128 for every unit, the length of 1024 samples in milliseconds,
    // and each output must carry the stamp of the unit it came from. 1024 mono samples of two
    // bytes make the 2048 bytes checked below.
    for (size_t k = 0; k < units.size(); ++k) {
      std::vector<uint8_t> data = units[k].payload;
      if (adts) data = WithAdts({units[k]});
      // Raw units of a packet that tells neither rate nor channels are 8000 Hz mono.
      PacketRef p(MakeAudio(ZR_CODEC_AAC, data.data(), (uint32_t)data.size(), adts ? 2 : 0,
                            adts ? 44100 : 0, 1000 + 128 * k));
      ASSERT_EQ(c->Input(p.p), 0) << k;
      ASSERT_EQ(sink.outputs.size(), k + 1);
      const Output& o = sink.outputs.back();
      EXPECT_EQ(o.codec, ZR_CODEC_PCM16);
      // The ADTS header, not the packet, tells what it holds.
      EXPECT_EQ(o.channels, 1);
      EXPECT_EQ(o.freq, 8000);
      EXPECT_EQ(o.bits, 16);
      EXPECT_EQ(o.timeStamp, 1000 + 128 * k);
      EXPECT_EQ(o.payload.size(), 2048u);
    }
    decoded[adts] = sink.Samples();
    EXPECT_EQ(c->Close(), 0);
  }
  // Both forms hold the same coded data, so the samples have to be identical and not merely
  // similar.
  EXPECT_EQ(decoded[0], decoded[1]);
  ASSERT_GT(decoded[0].size(), 4096u);
  EXPECT_NEAR(DominantFrequency(std::vector<float>(decoded[0].begin() + 2048, decoded[0].end())), 1000, 10);
}

TEST(AudioCodecEncode, CloseFlushesAndTheCodecOpensAgain) {
  CodecRef c;
  Collector sink;
  c->Attach(&sink, ZR_HANDLER(Collector::OnOutput));
  std::vector<int16_t> pcm = Sine(3000, 1000, 8000);
  // The second round must give the same counts as the first. Samples or delay left behind by the
  // first Close would show up as a different number of units.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sink.outputs.clear();
    ASSERT_EQ(c->Open(ZR_CODEC_MODE_ENCODE), 0);
    ASSERT_EQ(InputOnce(c.c, ZR_CODEC_PCM16, pcm.data(), 6000), 0);
    EXPECT_EQ(sink.outputs.size(), 1u);  // samples 0..2047 filled the delay
    ASSERT_EQ(c->Close(), 0);
    // Priming unit plus ceil(3000 / 1024) frames.
    EXPECT_EQ(sink.outputs.size(), 4u);
    // The null check comes before the check for an open codec, so a null packet gets the same
    // answer on a closed codec. A good packet then shows that the codec really is closed.
    EXPECT_EQ(c->Input(nullptr), ZR_CODEC_INVALID_ARG);
    EXPECT_EQ(InputOnce(c.c, ZR_CODEC_PCM16, pcm.data(), 6000), ZR_CODEC_NOT_READY);
    EXPECT_EQ(c->Close(), 0);
  }
  // And as a decoder.
  ASSERT_EQ(c->Open(ZR_CODEC_MODE_DECODE), 0);
  uint8_t codes[2] = {0xD5, 0x55};
  EXPECT_EQ(InputOnce(c.c, ZR_CODEC_G711A, codes, 2), 0);
}

// Delivery --------------------------------------------------------------------

TEST(AudioCodecDelivery, HandlersAttachedAndDetachedBetweenInputs) {
  CodecRef c;
  Collector a, b;
  const ZrHandler h = ZR_HANDLER(Collector::OnOutput);
  ASSERT_EQ(c->Open(ZR_CODEC_MODE_DECODE), 0);
  // Receiver a is attached for the second and third inputs and b for the third and fourth, which
  // gives two outputs each. Were the repeated Attach to count twice, b would have four. Each
  // output has 16 bytes, two for each of the 8 codes.
  uint8_t codes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(InputOnce(c.c, ZR_CODEC_G711U, codes, 8), 0);  // nobody attached
  EXPECT_EQ(c->Attach(&a, h), 0);
  EXPECT_EQ(InputOnce(c.c, ZR_CODEC_G711U, codes, 8), 0);
  EXPECT_EQ(c->Attach(&b, h), 0);
  EXPECT_EQ(c->Attach(&b, h), 0);  // the same pair stays one entry
  EXPECT_EQ(InputOnce(c.c, ZR_CODEC_G711U, codes, 8), 0);
  EXPECT_EQ(c->Detach(&a, h), 0);
  // Detaching a pair that is no longer there is reported as an error, though it does no harm to
  // the deliveries that follow.
  EXPECT_NE(c->Detach(&a, h), 0);
  EXPECT_EQ(InputOnce(c.c, ZR_CODEC_G711U, codes, 8), 0);
  EXPECT_NE(c->Attach(nullptr, h), 0);
  EXPECT_EQ(a.outputs.size(), 2u);
  EXPECT_EQ(b.outputs.size(), 2u);
  for (const Collector* s : {&a, &b})
    for (const Output& o : s->outputs) {
      EXPECT_EQ(o.sender, static_cast<CZrObject*>(c.c));
      EXPECT_EQ(o.id, (uint32_t)ZR_MSG_CODEC_OUTPUT);
      EXPECT_EQ(o.param2, nullptr);
      EXPECT_EQ(o.payload.size(), 16u);
    }
}

// A handler that calls back into the codec that is delivering to it.
class Reentrant : public CZrObject {
public:
  IZrAudioCodec* codec = nullptr;
  bool releaseCodec = false;
  // The results start at 1, a value the test does not expect, so a callback that never ran can't
  // pass for a refused one.
  int open = 1, input = 1, close = 1, calls = 0;
  int OnOutput(CZrObject*, uint32_t, void* param1, void*) {
    ++calls;
    open = codec->Open(ZR_CODEC_MODE_DECODE);
    input = codec->Input(static_cast<CPacket*>(param1));
    close = codec->Close();
    if (releaseCodec) {
      // The flag is cleared before the release, so that a further delivery would not give up a
      // reference that is already gone.
      releaseCodec = false;
      codec->Release();  // the caller's last reference
    }
    return 0;
  }
};

TEST(AudioCodecDelivery, HandlerCannotReenterButMayReleaseTheCodec) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release);
    IZrAudioCodec* c = ZrCodecGetInterface("IZrAudioCodec", 0);
    Reentrant r;
    r.codec = c;
    r.releaseCodec = release;
    c->Attach(&r, ZR_HANDLER(Reentrant::OnOutput));
    ASSERT_EQ(c->Open(ZR_CODEC_MODE_ENCODE), 0);
    std::vector<int16_t> pcm = Sine(2048, 1000, 8000);
    // 2048 samples pass the encoder delay and bring exactly one unit, so the handler runs once. In
    // the releasing case this call drops the last reference halfway, and the codec has to stay
    // alive until Input returns.
    EXPECT_EQ(InputOnce(c, ZR_CODEC_PCM16, pcm.data(), 4096), 0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.open, ZR_CODEC_NOT_READY);
    EXPECT_EQ(r.input, ZR_CODEC_NOT_READY);
    EXPECT_EQ(r.close, ZR_CODEC_NOT_READY);
    // After a release inside the handler, c must not be touched again. Otherwise Close sends the
    // remaining units through the handler once more, which is why calls and the results are
    // checked before it.
    if (!release) {
      EXPECT_EQ(c->Close(), 0);
      c->Release();
    }
  }
}

// Bad input -------------------------------------------------------------------

// A record whose head claims more payload than its buffer holds.
CPacket* Overlong() {
  uint8_t codes[4] = {0xD5, 0xD5, 0xD5, 0xD5};
  CPacket* p = MakeAudio(ZR_CODEC_G711A, codes, 4);
  // The payload length sits in the head from byte 4, low byte first, so 00 00 10 00 reads as
  // 0x100000. The codec has to decode the 4 bytes that are really there, which gives the 8 output
  // bytes in the table below.
  uint8_t* len = p->FrameGetBuffer() + 4;
  len[0] = 0x00; len[1] = 0x00; len[2] = 0x10; len[3] = 0x00;  // 1 MiB
  return p;
}

TEST(AudioCodecBadInput, AnswersACodeAndStaysUsable) {
  // The two arrays are static so that the lambdas can use them without a capture. A lambda with a
  // capture would not convert to the plain function pointer in Case.
  static const int16_t pcm[700] = {};
  static const uint8_t codes[4] = {0xD5, 0xD5, 0xD5, 0xD5};
  struct Case {
    const char* what;
    int mode;
    CPacket* (*make)();
    int expect;
    size_t outputBytes;  // payload delivered for it (decoding); 0: none
  } cases[] = {
      {"null packet", 0, [] { return (CPacket*)nullptr; }, ZR_CODEC_INVALID_ARG, 0},
      {"empty G.711", 0, [] { return MakeAudio(ZR_CODEC_G711A, nullptr, 0); }, ZR_CODEC_INVALID_ARG, 0},
      {"empty G.726", 0, [] { return MakeAudio(ZR_CODEC_G726_16K, nullptr, 0); }, ZR_CODEC_INVALID_ARG, 0},
      {"video frame", 0,
       [] {
         CPacket* p = MakeAudio(ZR_CODEC_G711A, codes, 4);
         p->FrameSetType(ZR_FRAME_VIDEO_KEY);
         return p;
       },
       ZR_CODEC_NOT_SUPPORTED, 0},
      {"no record head", 0,
       [] {
         CPacket* p = MakeAudio(ZR_CODEC_G711A, codes, 4);
         memset(p->FrameGetBuffer(), 0xFF, 4);
         return p;
       },
       ZR_CODEC_NOT_SUPPORTED, 0},
      {"PCM to the decoder", 0, [] { return MakeAudio(ZR_CODEC_PCM16, pcm, 64); }, ZR_CODEC_NOT_SUPPORTED, 0},
      {"AAC that is not AAC", 0, [] { return MakeAudio(ZR_CODEC_AAC, codes, 4); }, ZR_CODEC_FAIL, 0},
      {"raw AAC at a rate AAC has no index for", 0, [] { return MakeAudio(ZR_CODEC_AAC, codes, 4, 1, 8001); },
       ZR_CODEC_NOT_SUPPORTED, 0},
      {"head longer than buffer", 0, Overlong, ZR_CODEC_OK, 8},
      {"odd PCM bytes", 1, [] { return MakeAudio(ZR_CODEC_PCM16, pcm, 641); }, ZR_CODEC_INVALID_ARG, 0},
      {"empty PCM", 1, [] { return MakeAudio(ZR_CODEC_PCM16, nullptr, 0); }, ZR_CODEC_INVALID_ARG, 0},
      {"G.711 to the encoder", 1, [] { return MakeAudio(ZR_CODEC_G711A, codes, 4); }, ZR_CODEC_NOT_SUPPORTED, 0},
      {"PCM at 16 kHz", 1, [] { return MakeAudio(ZR_CODEC_PCM16, pcm, 1400, 1, 16000); }, ZR_CODEC_NOT_SUPPORTED, 0},
      {"stereo PCM", 1, [] { return MakeAudio(ZR_CODEC_PCM16, pcm, 1400, 2, 8000); }, ZR_CODEC_NOT_SUPPORTED, 0},
      {"unstated rate and channels", 1, [] { return MakeAudio(ZR_CODEC_PCM16, pcm, 1400, 0, 0); }, ZR_CODEC_OK, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CodecRef c;
    Collector sink;
    c->Attach(&sink, ZR_HANDLER(Collector::OnOutput));
    // The packet is built anew for its row and released at the end of it, whatever the codec
    // answers.
    PacketRef bad(k.make());
    // Null is left out here because it gets its own error code even before Open.
    if (bad.p) {
      EXPECT_EQ(c->Input(bad.p), ZR_CODEC_NOT_READY) << "before Open";
    }
    ASSERT_EQ(c->Open(k.mode), 0);
    EXPECT_EQ(c->Input(bad.p), k.expect);
    if (k.mode == ZR_CODEC_MODE_DECODE) {
      ASSERT_EQ(sink.outputs.size(), k.outputBytes ? 1u : 0u);
      if (k.outputBytes) {
        EXPECT_EQ(sink.outputs[0].payload.size(), k.outputBytes);
      }
      sink.outputs.clear();
      // A good packet after the bad one shows that the decoder is still open and that nothing of
      // the bad packet is delivered late.
      EXPECT_EQ(InputOnce(c.c, ZR_CODEC_G711U, codes, 4), 0);
      EXPECT_EQ(sink.outputs.size(), 1u);
    } else {
      // A rejected packet adds no samples: 2048 good samples, then Close,
      // give the priming unit and two frames; accepted ones add theirs.
      EXPECT_EQ(InputOnce(c.c, ZR_CODEC_PCM16, pcm, 1400), 0);
      EXPECT_EQ(InputOnce(c.c, ZR_CODEC_PCM16, pcm, 1400), 0);
      EXPECT_EQ(InputOnce(c.c, ZR_CODEC_PCM16, pcm, 1296), 0);
      EXPECT_EQ(c->Close(), 0);
      // The three inputs make 4096 bytes, or 2048 samples: two frames and the priming unit. The
      // accepted case put 700 samples in front, and 2748 samples need three frames, so it ends
      // with 4 units.
      EXPECT_EQ(sink.outputs.size(), k.expect == ZR_CODEC_OK ? 4u : 3u);
    }
  }
}

TEST(AudioCodecBadInput, OpenTakesOnlyTheTwoModesOnce) {
  CodecRef c;
  EXPECT_EQ(c->Open(2), ZR_CODEC_INVALID_ARG);
  EXPECT_EQ(c->Open(-1), ZR_CODEC_INVALID_ARG);
  EXPECT_EQ(c->Close(), 0);  // closing a closed codec is harmless
  ASSERT_EQ(c->Open(ZR_CODEC_MODE_DECODE), 0);
  // An open codec refuses another Open even for the mode it already has. Changing the mode takes a
  // Close in between.
  EXPECT_EQ(c->Open(ZR_CODEC_MODE_ENCODE), ZR_CODEC_FAIL);
  EXPECT_EQ(c->Open(ZR_CODEC_MODE_DECODE), ZR_CODEC_FAIL);
}

// The rate converter: a sine keeps its frequency and level, and the sample
// count follows the ratio once the converter's tail is drained.
TEST(PcmResampler, ConvertsASineToTheOtherRate) {
  // Two whole ratios, one down and one up, and 44100 to 8000, where the output samples don't fall
  // on a regular pattern of input samples.
  struct Case {
    int inRate, outRate;
  } cases[] = {{16000, 8000}, {44100, 8000}, {8000, 16000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate));
    ZrPcmResampler* r = ZrCodecResamplerCreate(c.inRate, c.outRate);
    ASSERT_NE(r, nullptr);
    std::vector<int16_t> in((size_t)c.inRate);  // one second of 400 Hz
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = (int16_t)(10000 * std::sin(2 * kPi * 400 * (double)i / c.inRate));
    std::vector<int16_t> out;
    int16_t buf[1024];
    for (size_t done = 0; done < in.size();) {
      int n = (int)std::min<size_t>(256, in.size() - done);
      // The bound tells how much room n input samples may need at most. Checking it against buf
      // first makes sure that a short result below can't come from a full buffer.
      ASSERT_LE(ZrCodecResamplerOutBound(r, n), (int)(sizeof buf / sizeof buf[0]));
      int got = ZrCodecResamplerConvert(r, buf, 1024, in.data() + done, n);
      ASSERT_GE(got, 0);
      out.insert(out.end(), buf, buf + got);
      done += (size_t)n;
    }
    int got;
    // A null input with a count of 0 asks for what the filter still holds back. It is repeated
    // until nothing comes; the loop also ends on a negative error, and the check after it tells
    // the two apart.
    while ((got = ZrCodecResamplerConvert(r, buf, 1024, nullptr, 0)) > 0)
      out.insert(out.end(), buf, buf + got);
    EXPECT_EQ(got, 0);
    ZrCodecResamplerFree(r);
    // One second went in, so about one second must come out, which is as many samples as the
    // output rate says.
    EXPECT_NEAR((double)out.size(), (double)c.outRate, 2.0);
    // Away from the edges: 400 Hz has 800 zero crossings a second, and the
    // level stays that of the input (RMS of 10000 / sqrt 2).
    const size_t from = out.size() / 10, to = out.size() - out.size() / 10;
    int crossings = 0;
    double sq = 0;
    for (size_t i = from; i < to; ++i) {
      if ((out[i - 1] < 0) != (out[i] < 0)) ++crossings;
      sq += (double)out[i] * out[i];
    }
    EXPECT_NEAR(crossings, 800 * 0.8, 4);
    EXPECT_NEAR(std::sqrt(sq / (double)(to - from)), 10000 / std::sqrt(2.0), 300);
  }
}

TEST(PcmResampler, RefusesBadArguments) {
  EXPECT_EQ(ZrCodecResamplerCreate(0, 8000), nullptr);
  EXPECT_EQ(ZrCodecResamplerCreate(16000, -1), nullptr);
  ZrPcmResampler* r = ZrCodecResamplerCreate(16000, 8000);
  ASSERT_NE(r, nullptr);
  int16_t in[4] = {}, out[16];
  EXPECT_LT(ZrCodecResamplerConvert(nullptr, out, 16, in, 4), 0);
  EXPECT_LT(ZrCodecResamplerConvert(r, nullptr, 16, in, 4), 0);
  // A null input is refused when it comes with a count. Only together with 0 does it mean
  // draining.
  EXPECT_LT(ZrCodecResamplerConvert(r, out, 16, nullptr, 4), 0);
  EXPECT_LT(ZrCodecResamplerConvert(r, out, 16, in, -1), 0);
  EXPECT_LT(ZrCodecResamplerOutBound(nullptr, 4), 0);
  EXPECT_GE(ZrCodecResamplerConvert(r, out, 16, in, 4), 0);  // still usable
  ZrCodecResamplerFree(r);
  // Freeing null does nothing, so a caller may clean up after a failed create without a check.
  ZrCodecResamplerFree(nullptr);
}

}  // namespace
