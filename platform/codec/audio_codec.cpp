// The audio codec object: G.711 through the base library's tables, G.726,
// AAC decoding and AAC-LC encoding through libavcodec, loaded when the first of those is opened. A build
// without libavcodec (ZR_HAVE_LIBAVCODEC unset), or a process where it cannot
// be loaded, keeps G.711 and answers ZR_CODEC_NOT_SUPPORTED for the rest.
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "zr_codec.h"
#include "zr_g711.h"

#include "av_api.h"
#if defined(ZR_HAVE_LIBAVCODEC)
extern "C" {
#include <libavutil/log.h>
}
#endif

namespace {

constexpr uint32_t kG711Chunk = 1u << 20;
// The output record must fit the 32-bit size of a packet.
constexpr uint64_t kMaxPayload = UINT32_MAX - ZR_HEAD_SIZE_E;
#if defined(ZR_HAVE_LIBAVCODEC)
constexpr int kRate = 8000;
constexpr int kAacFrame = 1024;
constexpr int kAacBitRate = 32000;
// G.726 bytes handed to libavcodec at once, so that its int sizes stay small
// whatever the size of a packet.
constexpr uint32_t kG726Chunk = 4096;
// libavcodec's notes of our contexts go one level down, so that its routine
// statistics stay out of the host's default output; warnings still show.
constexpr int kLogLevelOffset = AV_LOG_VERBOSE - AV_LOG_INFO;
#endif

// Where one input packet's samples begin on the encoder's sample count, and
// the stamps it came with.
struct Stamp {
  int64_t start;
  uint64_t timeStamp;
  CZrTime time;
};

class CZrAudioCodec final : public IZrAudioCodec {
public:
  CZrAudioCodec() = default;
  ~CZrAudioCodec() override { FreeState(); }

  uint32_t AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    uint32_t n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }

  int Open(int mode) override;
  int Input(CPacket* packet) override;
  int Attach(CZrObject* subscriber, ZrHandler handler) override {
    return m_signal.Attach(subscriber, handler) == 0 ? ZR_CODEC_OK : ZR_CODEC_INVALID_ARG;
  }
  int Detach(CZrObject* subscriber, ZrHandler handler) override {
    return m_signal.Detach(subscriber, handler) == 0 ? ZR_CODEC_OK : ZR_CODEC_FAIL;
  }
  int Close() override;
  int GetConfig(uint8_t* buf, int size) override;

private:
  enum Mode { kClosed = -1, kDecode = ZR_CODEC_MODE_DECODE, kEncode = ZR_CODEC_MODE_ENCODE };

  int Decode(CPacket* in, const uint8_t* data, uint32_t size);
  int DecodeG726(int index, const uint8_t* data, uint32_t size);
  // Decodes one AAC packet into m_pcm (interleaved), with the rate and
  // channel count the decoder found.
  int DecodeAac(CPacket* in, const uint8_t* data, uint32_t size, int& rate, int& channels);
  int Encode(CPacket* in, const uint8_t* data, uint32_t size);
  // Sends the filled part of the frame (null: the end of the stream) and
  // delivers what comes out.
  int SendFrame(bool last);
  int DrainEncoder();
  int OpenEncoder();
  // One output packet to every handler.
  int Deliver(const void* payload, uint64_t bytes, uint8_t codec, uint8_t channels,
              uint16_t freq, uint8_t bits, uint64_t timeStamp, const CZrTime& time);
  void FreeState();

  std::atomic<uint32_t> m_refs{1};
  IZrSignal m_signal;
  Mode m_mode = kClosed;
  bool m_busy = false;  // inside Input or Close: a handler may not re-enter
  std::vector<int16_t> m_pcm;

#if defined(ZR_HAVE_LIBAVCODEC)
  // FFmpeg's functions, set once a codec that needs them is opened; the
  // contexts below exist only then.
  const ZrAvApi* m_av = nullptr;

  // Decoding: one G.726 decoder per rate (32k, 16k), opened on first use.
  AVCodecContext* m_g726[2] = {nullptr, nullptr};
  AVFrame* m_decoded = nullptr;
  // AAC: one decoder, opened again when raw units change rate or channels
  // (ADTS frames say these themselves).
  AVCodecContext* m_aacDecoder = nullptr;
  bool m_aacRaw = false;
  int m_aacRate = 0, m_aacChannels = 0;

  // Encoding.
  AVCodecContext* m_aac = nullptr;
  AVFrame* m_frame = nullptr;  // the frame being filled, m_fill samples so far
  int m_fill = 0;
  int64_t m_nextPts = 0;       // pts of the frame being filled
  int64_t m_samplesIn = 0;     // samples taken since Open
  std::deque<Stamp> m_stamps;  // inputs whose samples may still begin an output unit

  AVPacket* m_pkt = nullptr;
#endif
};

int CZrAudioCodec::Open(int mode) {
  if (m_busy) return ZR_CODEC_NOT_READY;
  if (mode != kDecode && mode != kEncode) return ZR_CODEC_INVALID_ARG;
  if (m_mode != kClosed) return ZR_CODEC_FAIL;
#if !defined(ZR_HAVE_LIBAVCODEC)
  if (mode == kEncode) return ZR_CODEC_NOT_SUPPORTED;  // AAC needs libavcodec
#else
  if (mode == kEncode) {
    int r = OpenEncoder();
    if (r != ZR_CODEC_OK) {
      FreeState();
      return r;
    }
  }
#endif
  m_mode = static_cast<Mode>(mode);
  return ZR_CODEC_OK;
}

#if defined(ZR_HAVE_LIBAVCODEC)
int CZrAudioCodec::OpenEncoder() {
  if (!m_av && !(m_av = ZrAvLoad())) return ZR_CODEC_NOT_SUPPORTED;
  if (!(m_pkt = m_av->av_packet_alloc())) return ZR_CODEC_NO_MEMORY;
  const AVCodec* codec = m_av->avcodec_find_encoder_by_name("aac");
  if (!codec) return ZR_CODEC_NOT_SUPPORTED;
  m_aac = m_av->avcodec_alloc_context3(codec);
  if (!m_aac) return ZR_CODEC_NO_MEMORY;
  m_aac->log_level_offset = kLogLevelOffset;
  m_aac->sample_fmt = AV_SAMPLE_FMT_FLTP;
  m_aac->sample_rate = kRate;
  m_aac->time_base = AVRational{1, kRate};
  m_aac->bit_rate = kAacBitRate;
  m_aac->profile = FF_PROFILE_AAC_LOW;
  m_aac->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  m_av->av_channel_layout_uninit(&m_aac->ch_layout);
  m_av->av_channel_layout_default(&m_aac->ch_layout, 1);
  if (m_av->avcodec_open2(m_aac, codec, nullptr) < 0) return ZR_CODEC_FAIL;
  // Readers of our files are told AAC-LC, 8000 Hz, mono (0x15 0x88) without
  // asking the encoder: refuse an encoder that would write anything else.
  if (m_aac->frame_size != kAacFrame || m_aac->extradata_size < 2 ||
      m_aac->extradata[0] != 0x15 || m_aac->extradata[1] != 0x88)
    return ZR_CODEC_NOT_SUPPORTED;
  m_frame = m_av->av_frame_alloc();
  if (!m_frame) return ZR_CODEC_NO_MEMORY;
  m_frame->format = AV_SAMPLE_FMT_FLTP;
  m_frame->sample_rate = kRate;
  m_frame->nb_samples = kAacFrame;
  if (m_av->av_channel_layout_copy(&m_frame->ch_layout, &m_aac->ch_layout) < 0 ||
      m_av->av_frame_get_buffer(m_frame, 0) < 0)
    return ZR_CODEC_NO_MEMORY;
  m_fill = 0;
  m_nextPts = 0;
  m_samplesIn = 0;
  return ZR_CODEC_OK;
}
#endif

int CZrAudioCodec::Input(CPacket* packet) {
  if (!packet) return ZR_CODEC_INVALID_ARG;
  if (m_busy || m_mode == kClosed) return ZR_CODEC_NOT_READY;
  uint32_t head = packet->FrameGetHeadSize();
  if (head == 0 || !packet->FrameIsAudio()) return ZR_CODEC_NOT_SUPPORTED;
  // The payload as far as the buffer really holds it, whatever the head claims.
  uint32_t size = packet->FrameGetSize() - head;
  if (size == 0) return ZR_CODEC_INVALID_ARG;
  const uint8_t* data = packet->FrameGetData();

  // A handler may drop the last reference of its caller's codec.
  AddRef();
  m_busy = true;
  int r;
  try {
    r = m_mode == kDecode ? Decode(packet, data, size) : Encode(packet, data, size);
  } catch (const std::bad_alloc&) {
    r = ZR_CODEC_NO_MEMORY;
  }
  m_busy = false;
  Release();
  return r;
}

int CZrAudioCodec::Decode(CPacket* in, const uint8_t* data, uint32_t size) {
  const uint8_t codec = in->FrameGetCodec();
  m_pcm.clear();
  if (codec == ZR_CODEC_G711A || codec == ZR_CODEC_G711U) {
    m_pcm.resize(size);
    for (uint32_t done = 0; done < size;) {
      uint32_t n = size - done < kG711Chunk ? size - done : kG711Chunk;
      if (codec == ZR_CODEC_G711A)
        DecodeAudioPCMA(data + done, (int)n, m_pcm.data() + done);
      else
        DecodeAudioPCMU(data + done, (int)n, m_pcm.data() + done);
      done += n;
    }
  } else if (codec == ZR_CODEC_G726_32K || codec == ZR_CODEC_G726_16K) {
#if defined(ZR_HAVE_LIBAVCODEC)
    int r = DecodeG726(codec == ZR_CODEC_G726_32K ? 0 : 1, data, size);
    if (r != ZR_CODEC_OK) return r;
#else
    return ZR_CODEC_NOT_SUPPORTED;
#endif
  } else if (codec == ZR_CODEC_AAC) {
#if defined(ZR_HAVE_LIBAVCODEC)
    int rate = 0, channels = 0;
    int r = DecodeAac(in, data, size, rate, channels);
    if (r != ZR_CODEC_OK) return r;
    return Deliver(m_pcm.data(), (uint64_t)m_pcm.size() * 2, ZR_CODEC_PCM16, (uint8_t)channels,
                   (uint16_t)rate, 16, in->FrameGetTimeStamp(), in->FrameGetTime());
#else
    return ZR_CODEC_NOT_SUPPORTED;
#endif
  } else {
    return ZR_CODEC_NOT_SUPPORTED;
  }
  return Deliver(m_pcm.data(), (uint64_t)m_pcm.size() * 2, ZR_CODEC_PCM16, in->FrameGetChnNum(),
                 in->FrameGetFreq(), 16, in->FrameGetTimeStamp(), in->FrameGetTime());
}

#if defined(ZR_HAVE_LIBAVCODEC)
int CZrAudioCodec::DecodeG726(int index, const uint8_t* data, uint32_t size) {
  // 32 kbit/s: four bits a code; 16 kbit/s: two. A byte holds whole codes, so
  // packets may be cut anywhere and the decoder's state carries over.
  const int bits = index == 0 ? 4 : 2;
  if ((uint64_t)size * (8 / bits) * 2 > kMaxPayload) return ZR_CODEC_INVALID_ARG;
  AVCodecContext*& ctx = m_g726[index];
  if (!ctx) {
    if (!m_av && !(m_av = ZrAvLoad())) return ZR_CODEC_NOT_SUPPORTED;
    if (!m_pkt && !(m_pkt = m_av->av_packet_alloc())) return ZR_CODEC_NO_MEMORY;
    const AVCodec* codec = m_av->avcodec_find_decoder_by_name("g726");
    if (!codec) return ZR_CODEC_NOT_SUPPORTED;
    ctx = m_av->avcodec_alloc_context3(codec);
    if (!ctx) return ZR_CODEC_NO_MEMORY;
    ctx->log_level_offset = kLogLevelOffset;
    ctx->bits_per_coded_sample = bits;
    ctx->sample_rate = kRate;
    m_av->av_channel_layout_uninit(&ctx->ch_layout);
    m_av->av_channel_layout_default(&ctx->ch_layout, 1);
    if (m_av->avcodec_open2(ctx, codec, nullptr) < 0) {
      m_av->avcodec_free_context(&ctx);
      return ZR_CODEC_FAIL;
    }
  }
  m_pcm.reserve((size_t)size * (8 / bits));
  if (!m_decoded && !(m_decoded = m_av->av_frame_alloc())) return ZR_CODEC_NO_MEMORY;
  AVFrame* frame = m_decoded;
  int r = ZR_CODEC_OK;
  for (uint32_t done = 0; done < size && r == ZR_CODEC_OK;) {
    uint32_t n = size - done < kG726Chunk ? size - done : kG726Chunk;
    m_av->av_packet_unref(m_pkt);
    if (m_av->av_new_packet(m_pkt, (int)n) < 0) {
      r = ZR_CODEC_NO_MEMORY;
      break;
    }
    memcpy(m_pkt->data, data + done, n);
    done += n;
    if (m_av->avcodec_send_packet(ctx, m_pkt) < 0) {
      r = ZR_CODEC_FAIL;
      break;
    }
    for (;;) {
      int e = m_av->avcodec_receive_frame(ctx, frame);
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
      if (e < 0 || frame->format != AV_SAMPLE_FMT_S16) {
        r = ZR_CODEC_FAIL;
        break;
      }
      const int16_t* s = reinterpret_cast<const int16_t*>(frame->data[0]);
      m_pcm.insert(m_pcm.end(), s, s + frame->nb_samples);
      m_av->av_frame_unref(frame);
    }
  }
  m_av->av_packet_unref(m_pkt);
  m_av->av_frame_unref(frame);
  return r;
}

namespace {

constexpr int kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};

bool IsAdts(const uint8_t* d, uint32_t n) { return n >= 7 && d[0] == 0xFF && (d[1] & 0xF6) == 0xF0; }

// A sample as 16 bits, clipped.
int16_t ToS16(float v) {
  const float s = v * 32768.0f;
  if (s >= 32767.0f) return 32767;
  if (s <= -32768.0f) return -32768;
  return (int16_t)lrintf(s);
}

}  // namespace

int CZrAudioCodec::DecodeAac(CPacket* in, const uint8_t* data, uint32_t size, int& rate,
                             int& channels) {
  // Raw access units are AAC-LC at the packet's rate and channel count
  // (8000 Hz mono when it tells neither), as the writers take them.
  const bool raw = !IsAdts(data, size);
  const int inRate = in->FrameGetFreq() ? in->FrameGetFreq() : kRate;
  const int inChannels = in->FrameGetChnNum() ? in->FrameGetChnNum() : 1;
  if (size > (uint32_t)INT_MAX / 2) return ZR_CODEC_INVALID_ARG;
  if (m_aacDecoder && (raw != m_aacRaw || (raw && (inRate != m_aacRate || inChannels != m_aacChannels))))
    m_av->avcodec_free_context(&m_aacDecoder);
  if (!m_aacDecoder) {
    if (!m_av && !(m_av = ZrAvLoad())) return ZR_CODEC_NOT_SUPPORTED;
    if (!m_pkt && !(m_pkt = m_av->av_packet_alloc())) return ZR_CODEC_NO_MEMORY;
    const AVCodec* codec = m_av->avcodec_find_decoder_by_name("aac");
    if (!codec) return ZR_CODEC_NOT_SUPPORTED;
    AVCodecContext* ctx = m_av->avcodec_alloc_context3(codec);
    if (!ctx) return ZR_CODEC_NO_MEMORY;
    ctx->log_level_offset = kLogLevelOffset;
    if (raw) {
      int index = 15;
      for (int i = 0; i < 13; ++i)
        if (kAacRates[i] == inRate) index = i;
      const int config = inChannels >= 8 ? 7 : inChannels;
      if (index == 15 || inChannels > 8 || inChannels == 7) {
        m_av->avcodec_free_context(&ctx);
        return ZR_CODEC_NOT_SUPPORTED;
      }
      // AudioSpecificConfig: AAC-LC (2), the rate's index, the channels.
      ctx->extradata = static_cast<uint8_t*>(m_av->av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!ctx->extradata) {
        m_av->avcodec_free_context(&ctx);
        return ZR_CODEC_NO_MEMORY;
      }
      ctx->extradata[0] = (uint8_t)(2 << 3 | index >> 1);
      ctx->extradata[1] = (uint8_t)((index & 1) << 7 | config << 3);
      ctx->extradata_size = 2;
    }
    if (m_av->avcodec_open2(ctx, codec, nullptr) < 0) {
      m_av->avcodec_free_context(&ctx);
      return ZR_CODEC_FAIL;
    }
    m_aacDecoder = ctx;
    m_aacRaw = raw;
    m_aacRate = inRate;
    m_aacChannels = inChannels;
  }
  if (!m_decoded && !(m_decoded = m_av->av_frame_alloc())) return ZR_CODEC_NO_MEMORY;
  AVFrame* frame = m_decoded;
  m_av->av_packet_unref(m_pkt);
  if (m_av->av_new_packet(m_pkt, (int)size) < 0) return ZR_CODEC_NO_MEMORY;
  memcpy(m_pkt->data, data, size);
  int r = ZR_CODEC_OK;
  if (m_av->avcodec_send_packet(m_aacDecoder, m_pkt) < 0) r = ZR_CODEC_FAIL;
  while (r == ZR_CODEC_OK) {
    int e = m_av->avcodec_receive_frame(m_aacDecoder, frame);
    if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
    const int n = frame->ch_layout.nb_channels;
    if (e < 0 || n <= 0 || n > 255 || frame->sample_rate <= 0 || frame->sample_rate > 65535 ||
        (channels && (n != channels || frame->sample_rate != rate))) {
      r = ZR_CODEC_FAIL;
      break;
    }
    channels = n;
    rate = frame->sample_rate;
    const int count = frame->nb_samples;
    const size_t at = m_pcm.size();
    m_pcm.resize(at + (size_t)count * (size_t)n);
    int16_t* out = m_pcm.data() + at;
    const AVSampleFormat f = (AVSampleFormat)frame->format;
    if (f != AV_SAMPLE_FMT_FLTP && f != AV_SAMPLE_FMT_FLT && f != AV_SAMPLE_FMT_S16P &&
        f != AV_SAMPLE_FMT_S16) {
      r = ZR_CODEC_FAIL;
      break;
    }
    for (int c = 0; c < n; ++c) {
      for (int i = 0; i < count; ++i) {
        int16_t v;
        if (f == AV_SAMPLE_FMT_FLTP)
          v = ToS16(reinterpret_cast<const float*>(frame->extended_data[c])[i]);
        else if (f == AV_SAMPLE_FMT_FLT)
          v = ToS16(reinterpret_cast<const float*>(frame->data[0])[i * n + c]);
        else if (f == AV_SAMPLE_FMT_S16P)
          v = reinterpret_cast<const int16_t*>(frame->extended_data[c])[i];
        else
          v = reinterpret_cast<const int16_t*>(frame->data[0])[i * n + c];
        out[(size_t)i * n + c] = v;
      }
    }
    m_av->av_frame_unref(frame);
  }
  m_av->av_packet_unref(m_pkt);
  m_av->av_frame_unref(frame);
  if (r == ZR_CODEC_OK && !channels) {
    // Nothing came out of this unit (the decoder's delay): nothing to give.
    channels = inChannels;
    rate = inRate;
  }
  return r;
}

int CZrAudioCodec::Encode(CPacket* in, const uint8_t* data, uint32_t size) {
  if (in->FrameGetCodec() != ZR_CODEC_PCM16) return ZR_CODEC_NOT_SUPPORTED;
  const uint8_t channels = in->FrameGetChnNum();
  const uint16_t freq = in->FrameGetFreq();
  if (channels > 1 || (freq != 0 && freq != kRate)) return ZR_CODEC_NOT_SUPPORTED;
  if (size % 2 != 0) return ZR_CODEC_INVALID_ARG;

  m_stamps.push_back(Stamp{m_samplesIn, in->FrameGetTimeStamp(), in->FrameGetTime()});
  const uint32_t count = size / 2;
  m_samplesIn += count;
  int result = ZR_CODEC_OK;
  for (uint32_t i = 0; i < count;) {
    if (m_fill == 0 && m_av->av_frame_make_writable(m_frame) < 0) return ZR_CODEC_NO_MEMORY;
    float* dst = reinterpret_cast<float*>(m_frame->data[0]) + m_fill;
    uint32_t n = count - i;
    if (n > (uint32_t)(kAacFrame - m_fill)) n = kAacFrame - m_fill;
    const uint8_t* src = data + (size_t)i * 2;
    for (uint32_t k = 0; k < n; ++k)
      dst[k] = (float)(int16_t)(src[2 * k] | (src[2 * k + 1] << 8)) * (1.0f / 32768.0f);
    m_fill += (int)n;
    i += n;
    if (m_fill == kAacFrame) {
      int r = SendFrame(false);
      if (result == ZR_CODEC_OK) result = r;
    }
  }
  return result;
}

int CZrAudioCodec::SendFrame(bool last) {
  int e;
  if (m_fill > 0) {
    m_frame->nb_samples = m_fill;
    m_frame->pts = m_nextPts;
    e = m_av->avcodec_send_frame(m_aac, m_frame);
    m_nextPts += m_fill;
    m_fill = 0;
    m_frame->nb_samples = kAacFrame;
    if (e < 0) return ZR_CODEC_FAIL;
  }
  if (last && m_av->avcodec_send_frame(m_aac, nullptr) < 0) return ZR_CODEC_FAIL;
  return DrainEncoder();
}

int CZrAudioCodec::DrainEncoder() {
  int result = ZR_CODEC_OK;
  for (;;) {
    int e = m_av->avcodec_receive_packet(m_aac, m_pkt);
    if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
    if (e < 0) return ZR_CODEC_FAIL;
    // Stamps of the input that holds the unit's first sample.
    const int64_t pts = m_pkt->pts == AV_NOPTS_VALUE ? 0 : m_pkt->pts;
    while (m_stamps.size() > 1 && m_stamps[1].start <= pts) m_stamps.pop_front();
    uint64_t ts = 0;
    CZrTime time;
    if (!m_stamps.empty()) {
      const Stamp& s = m_stamps.front();
      const int64_t ms = pts > s.start ? (pts - s.start) * 1000 / kRate : 0;
      ts = s.timeStamp + (uint64_t)ms;
      time = s.time;
      if (!time.IsEmpty() && ms > 0) time.Add(ms);
    }
    int r = Deliver(m_pkt->data, (uint64_t)m_pkt->size, ZR_CODEC_AAC, 1, kRate, 0, ts, time);
    m_av->av_packet_unref(m_pkt);
    if (result == ZR_CODEC_OK) result = r;
  }
  return result;
}
#else
// Never open for encoding: Open refuses that mode.
int CZrAudioCodec::Encode(CPacket*, const uint8_t*, uint32_t) { return ZR_CODEC_NOT_SUPPORTED; }
int CZrAudioCodec::SendFrame(bool) { return ZR_CODEC_NOT_SUPPORTED; }
#endif

int CZrAudioCodec::Deliver(const void* payload, uint64_t bytes, uint8_t codec, uint8_t channels,
                           uint16_t freq, uint8_t bits, uint64_t timeStamp, const CZrTime& time) {
  if (bytes == 0) return ZR_CODEC_OK;
  if (bytes > kMaxPayload) return ZR_CODEC_INVALID_ARG;
  CPacket* out = CPacket::Acquire((uint32_t)(ZR_HEAD_SIZE_E + bytes));
  if (!out) return ZR_CODEC_NO_MEMORY;
  out->FrameSetType(ZR_FRAME_AUDIO);
  out->FrameSetCodec(codec);
  out->FrameSetChnNum(channels);
  out->FrameSetFreq(freq);
  out->FrameSetBits(bits);
  out->FrameSetLength((uint32_t)bytes);
  out->FrameSetTime(time);
  out->FrameSetTimeStamp(timeStamp);
  memcpy(out->FrameGetData(), payload, (size_t)bytes);
  m_signal.Commit(this, ZR_MSG_CODEC_OUTPUT, out, nullptr);
  out->Release();
  return ZR_CODEC_OK;
}

int CZrAudioCodec::Close() {
  if (m_busy) return ZR_CODEC_NOT_READY;
  if (m_mode == kClosed) return ZR_CODEC_OK;
  int r = ZR_CODEC_OK;
  if (m_mode == kEncode) {
    AddRef();
    m_busy = true;
    try {
      r = SendFrame(true);
    } catch (const std::bad_alloc&) {
      r = ZR_CODEC_NO_MEMORY;
    }
    m_busy = false;
    FreeState();
    Release();
    return r;
  }
  FreeState();
  return r;
}

int CZrAudioCodec::GetConfig(uint8_t* buf, int size) {
  if (m_mode != kEncode) return ZR_CODEC_NOT_READY;
#if !defined(ZR_HAVE_LIBAVCODEC)
  (void)buf;
  (void)size;
  return ZR_CODEC_NOT_READY;
#else
  if (!buf || size < m_aac->extradata_size) return ZR_CODEC_INVALID_ARG;
  memcpy(buf, m_aac->extradata, (size_t)m_aac->extradata_size);
  return m_aac->extradata_size;
#endif
}

void CZrAudioCodec::FreeState() {
#if defined(ZR_HAVE_LIBAVCODEC)
  if (m_av) {
    m_av->avcodec_free_context(&m_g726[0]);
    m_av->avcodec_free_context(&m_g726[1]);
    m_av->avcodec_free_context(&m_aacDecoder);
    m_av->avcodec_free_context(&m_aac);
    m_av->av_frame_free(&m_frame);
    m_av->av_frame_free(&m_decoded);
    m_av->av_packet_free(&m_pkt);
  }
  m_stamps.clear();
  m_fill = 0;
  m_nextPts = 0;
  m_samplesIn = 0;
#endif
  std::vector<int16_t>().swap(m_pcm);
  m_mode = kClosed;
}

bool IsCodecName(const char* name) {
  static const char kName[] = "IZrAudioCodec";
  if (!name) return false;
  for (size_t i = 0; i < sizeof kName; ++i) {
    unsigned char a = (unsigned char)name[i], b = (unsigned char)kName[i];
    if (a >= 'A' && a <= 'Z') a = (unsigned char)(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = (unsigned char)(b - 'A' + 'a');
    if (a != b) return false;
    if (a == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" ZRCODEC_API IZrAudioCodec* ZrCodecGetInterface(const char* name, int) {
  if (!IsCodecName(name)) return nullptr;
  return new (std::nothrow) CZrAudioCodec();
}
