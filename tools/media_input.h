// Outside media for `zrrecord record`: H.264/H.265 video as Annex-B access
// units (parameter sets in band on key frames), JPEG pictures, and G.711,
// 16-bit PCM or AAC audio, as the module's packets. Files are read by the input
// library (libavformat), which is loaded by the first Open only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packet.h"

namespace zrtool {

struct MediaInputApi;

class MediaInput {
public:
  MediaInput() = default;
  ~MediaInput();
  MediaInput(const MediaInput&) = delete;
  MediaInput& operator=(const MediaInput&) = delete;

  // Asked while the input waits for data (a FIFO, a slow disk): nonzero
  // makes the wait, and Open or Next, give up. Set before Open.
  void SetInterrupt(int (*stop)(void*), void* ctx) {
    m_stop = stop;
    m_stopCtx = ctx;
  }

  // How a live source is opened (set before Open): the RTSP transport
  // ("tcp", "udp" or "" for libavformat's choice), KEY=VALUE options for
  // libavformat, and credentials that go into the URL (never shown).
  struct LiveOptions {
    std::string rtspTransport;
    std::vector<std::string> options;
    bool haveCredentials = false;
    std::string user, password;
  };
  void SetLiveOptions(const LiveOptions& o) { m_options = o; }

  // Opens the file and picks its best video stream and, if it has one in a
  // codec that can be stored, its best audio stream. False with a message.
  bool Open(const std::string& path, std::string& error);

  enum Status { PACKET, END, FAILED };
  // The next packet in file order. Its date-time is start plus the packet's
  // presentation time (from the start of the file) and its timestamp is that
  // date-time in milliseconds; mediaMs is that presentation time as the
  // source has it (not clamped at 0). out belongs to the caller (one
  // reference).
  Status Next(const CZrTime& start, CPacket*& out, int64_t& mediaMs, std::string& error);

  // Share of the input read so far, 0 to 1 (0 when the size is unknown).
  double Fraction() const;

  // What was found in the file.
  uint8_t videoCodec = 0;   // ZR_CODEC_H264, ZR_CODEC_H265 or ZR_CODEC_JPEG
  uint16_t width = 0, height = 0;
  float fps = 0;
  uint8_t audioCodec = 0;   // 0 when no audio is taken
  uint8_t channels = 0;
  uint16_t sampleRate = 0;
  std::string skippedAudio; // name of an audio codec that is not stored, or ""
  double durationS = 0;     // 0 when unknown

private:
  LiveOptions m_options;
  int (*m_stop)(void*) = nullptr;
  void* m_stopCtx = nullptr;
  const MediaInputApi* m_api = nullptr;  // the input library's functions
  void* m_input = nullptr;               // its open input
};

}  // namespace zrtool
