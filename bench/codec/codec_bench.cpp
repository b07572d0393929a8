// Real-time factors of the audio codec object, in seconds of audio coded per
// second of process CPU time, for the packet sizes that cameras send.
//   codec_bench [seconds of audio per case, default 600]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "zr_codec.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The codec hands its output to OnOutput. The byte total is read back only to prove that output
// came out, and the payload itself is dropped.
class Sink : public CZrObject {
public:
  int OnOutput(CZrObject*, uint32_t, void* param1, void*) {
    bytes += static_cast<CPacket*>(param1)->FrameGetLength();
    return 0;
  }
  uint64_t bytes = 0;
};

struct Case {
  const char* name;
  int mode;
  uint8_t codec;
  uint32_t packetBytes;
  // Must be the playing time of packetBytes, since the loop counts and the final factor rest on
  // it: 2048 bytes of s16le are 1024 samples, at 8000 Hz 0.128 s; 160 bytes of 32 kbit/s G.726 are
  // 1280 bits, 0.040 s.
  double packetSeconds;
};

// A speech-like test signal: two drifting tones and a little noise, s16le.
std::vector<uint8_t> Pcm(size_t samples) {
  std::vector<uint8_t> out(samples * 2);
  uint32_t seed = 12345;
  for (size_t i = 0; i < samples; ++i) {
    double t = (double)i / 8000.0;
    seed = seed * 1664525u + 1013904223u;
    // The noise is the top 12 bits of seed, 0 to 4095, shifted to -2048 to 2047, so the sum stays
    // within 11048 either way and fits an int16_t.
    double v = 6000 * std::sin(2 * kPi * (300 + 50 * std::sin(t)) * t) +
               3000 * std::sin(2 * kPi * 1700 * t) + (double)(int)(seed >> 20) - 2048;
    int16_t s = (int16_t)v;
    out[2 * i] = (uint8_t)s;
    out[2 * i + 1] = (uint8_t)((uint16_t)s >> 8);
  }
  return out;
}

// Every code is valid G.726 and G.711, so noise bytes time the decoders fairly.
std::vector<uint8_t> Codes(size_t bytes) {
  std::vector<uint8_t> out(bytes);
  uint32_t seed = 777;
  for (uint8_t& b : out) {
    seed = seed * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of a generator modulo 2^32 repeat quickly, the
    // lowest eight every 256 steps.
    b = (uint8_t)(seed >> 24);
  }
  return out;
}

double Run(const Case& c, double audioSeconds) {
  // Both counts are cut to whole packets: 600 s at 0.128 s gives 4687 packets, fed from a ring of
  // 468.
  const size_t packets = (size_t)(audioSeconds / c.packetSeconds);
  // One minute of input, fed round and round.
  const size_t ring = (size_t)(60.0 / c.packetSeconds);
  std::vector<uint8_t> data = c.codec == ZR_CODEC_PCM16 ? Pcm(ring * c.packetBytes / 2)
                                                         : Codes(ring * c.packetBytes);
  std::vector<CPacket*> in(ring);
  for (size_t i = 0; i < ring; ++i) {
    CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + c.packetBytes);
    p->FrameSetType(ZR_FRAME_AUDIO);
    p->FrameSetCodec(c.codec);
    p->FrameSetChnNum(1);
    p->FrameSetFreq(8000);
    p->FrameSetLength(c.packetBytes);
    for (uint32_t k = 0; k < c.packetBytes; ++k) p->FrameGetData()[k] = data[i * c.packetBytes + k];
    in[i] = p;
  }
  IZrAudioCodec* codec = ZrCodecGetInterface("IZrAudioCodec", 0);
  Sink sink;
  codec->Attach(&sink, ZR_HANDLER(Sink::OnOutput));
  if (codec->Open(c.mode) != 0) {
    std::fprintf(stderr, "%s: Open failed\n", c.name);
    std::exit(1);
  }
  // The clock starts once the input is built and the codec is open, so neither counts. std::clock
  // adds up the CPU time of the whole process, and Close comes before the second reading so that
  // its work is counted too.
  std::clock_t start = std::clock();
  for (size_t i = 0; i < packets; ++i) {
    if (codec->Input(in[i % ring]) != 0) {
      std::fprintf(stderr, "%s: Input failed\n", c.name);
      std::exit(1);
    }
  }
  codec->Close();
  double cpu = (double)(std::clock() - start) / CLOCKS_PER_SEC;
  codec->Release();
  for (CPacket* p : in) p->Release();
  if (sink.bytes == 0) {
    std::fprintf(stderr, "%s: no output\n", c.name);
    std::exit(1);
  }
  // Uses the audio really fed, not audioSeconds: 4687 packets of 0.128 s are 599.936 s. A time too
  // short for the clock to show gives 0 instead of a division by zero.
  return cpu > 0 ? packets * c.packetSeconds / cpu : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  const Case cases[] = {
      {"pcm_to_aac (2048-byte blocks)", ZR_CODEC_MODE_ENCODE, ZR_CODEC_PCM16, 2048, 0.128},
      {"pcm_to_aac (640-byte packets)", ZR_CODEC_MODE_ENCODE, ZR_CODEC_PCM16, 640, 0.040},
      {"g726_32k_to_pcm (160-byte packets)", ZR_CODEC_MODE_DECODE, ZR_CODEC_G726_32K, 160, 0.040},
      {"g726_16k_to_pcm (80-byte packets)", ZR_CODEC_MODE_DECODE, ZR_CODEC_G726_16K, 80, 0.040},
      {"g711a_to_pcm (320-byte packets)", ZR_CODEC_MODE_DECODE, ZR_CODEC_G711A, 320, 0.040},
  };
  std::printf("real-time factor: seconds of 8 kHz mono audio per CPU second (%.0f s each)\n",
              seconds);
  for (const Case& c : cases) std::printf("%-36s %12.1f\n", c.name, Run(c, seconds));
  return 0;
}
