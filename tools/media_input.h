// Outside media read with libavformat and turned into the module's packets:
// H.264/H.265 video as Annex-B access units (parameter sets in band on key
// frames), JPEG pictures, and G.711 or 16-bit PCM audio.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "packet.h"

struct AVFormatContext;
struct AVBSFContext;
struct AVPacket;

namespace zrtool {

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

  // Opens the file and picks its best video stream and, if it has one in a
  // codec that can be stored, its best audio stream. False with a message.
  bool Open(const std::string& path, std::string& error);

  enum Status { PACKET, END, FAILED };
  // The next packet in file order. Its date-time is start plus the packet's
  // presentation time (from the start of the file) and its timestamp is that
  // date-time in milliseconds. out belongs to the caller (one reference).
  Status Next(const CZrTime& start, CPacket*& out, std::string& error);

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
  bool StartFilter(std::string& error);
  // Makes the module's packet from an input packet of stream index.
  CPacket* MakePacket(const AVPacket* pkt, int index, const CZrTime& start);
  int64_t PacketMs(const AVPacket* pkt, int index);

  int (*m_stop)(void*) = nullptr;
  void* m_stopCtx = nullptr;
  AVFormatContext* m_fmt = nullptr;
  AVBSFContext* m_bsf = nullptr;  // AVCC/hvcC to Annex-B; null for JPEG
  AVPacket* m_pkt = nullptr;
  int m_video = -1, m_audio = -1;
  int64_t m_startMs = 0;          // presentation time of the file's start
  int64_t m_videoCount = 0;       // video packets so far, for streams without times
  int64_t m_audioSamples = 0;     // audio samples so far, likewise
  bool m_eof = false;
  std::deque<CPacket*> m_ready;   // made but not yet handed out
};

}  // namespace zrtool
