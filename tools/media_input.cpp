#include "media_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <cstring>

namespace zrtool {

namespace {

std::string AvError(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

uint8_t VideoCodecOf(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264: return ZR_CODEC_H264;
    case AV_CODEC_ID_HEVC: return ZR_CODEC_H265;
    case AV_CODEC_ID_MJPEG: return ZR_CODEC_JPEG;
    default: return 0;
  }
}

uint8_t AudioCodecOf(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_ALAW: return ZR_CODEC_G711A;
    case AV_CODEC_ID_PCM_MULAW: return ZR_CODEC_G711U;
    case AV_CODEC_ID_PCM_S16LE: return ZR_CODEC_PCM16;
    default: return 0;
  }
}

}  // namespace

MediaInput::~MediaInput() {
  for (CPacket* p : m_ready) p->Release();
  av_bsf_free(&m_bsf);
  av_packet_free(&m_pkt);
  avformat_close_input(&m_fmt);
}

bool MediaInput::Open(const std::string& path, std::string& error) {
  m_fmt = avformat_alloc_context();
  if (!m_fmt) {
    error = "out of memory";
    return false;
  }
  if (m_stop) {
    m_fmt->interrupt_callback.callback = m_stop;
    m_fmt->interrupt_callback.opaque = m_stopCtx;
  }
  int r = avformat_open_input(&m_fmt, path.c_str(), nullptr, nullptr);
  if (r < 0) {
    error = "cannot open input " + path + ": " + AvError(r);
    return false;
  }
  r = avformat_find_stream_info(m_fmt, nullptr);
  if (r < 0) {
    error = "cannot read the streams of " + path + ": " + AvError(r);
    return false;
  }
  m_video = av_find_best_stream(m_fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (m_video < 0) {
    error = path + " has no video stream (recordings begin at a video key frame)";
    return false;
  }
  AVStream* vs = m_fmt->streams[m_video];
  videoCodec = VideoCodecOf(vs->codecpar->codec_id);
  if (!videoCodec) {
    error = path + ": video codec " + avcodec_get_name(vs->codecpar->codec_id) +
            " cannot be recorded (H.264, H.265 or JPEG only)";
    return false;
  }
  width = (uint16_t)vs->codecpar->width;
  height = (uint16_t)vs->codecpar->height;
  AVRational rate = vs->avg_frame_rate.num > 0 ? vs->avg_frame_rate : vs->r_frame_rate;
  fps = rate.num > 0 && rate.den > 0 ? (float)av_q2d(rate) : 25.0f;

  int a = av_find_best_stream(m_fmt, AVMEDIA_TYPE_AUDIO, -1, m_video, nullptr, 0);
  if (a >= 0) {
    AVCodecParameters* ap = m_fmt->streams[a]->codecpar;
    uint8_t c = AudioCodecOf(ap->codec_id);
    if (c && ap->sample_rate > 0 && ap->sample_rate <= 65535 && ap->ch_layout.nb_channels > 0 &&
        ap->ch_layout.nb_channels <= 255) {
      m_audio = a;
      audioCodec = c;
      channels = (uint8_t)ap->ch_layout.nb_channels;
      sampleRate = (uint16_t)ap->sample_rate;
    } else {
      skippedAudio = avcodec_get_name(ap->codec_id);
    }
  }
  m_startMs = m_fmt->start_time != AV_NOPTS_VALUE ? m_fmt->start_time / 1000 : 0;
  if (m_fmt->duration != AV_NOPTS_VALUE && m_fmt->duration > 0)
    durationS = (double)m_fmt->duration / AV_TIME_BASE;
  m_pkt = av_packet_alloc();
  if (!m_pkt) {
    error = "out of memory";
    return false;
  }
  return StartFilter(error);
}

bool MediaInput::StartFilter(std::string& error) {
  const char* name = videoCodec == ZR_CODEC_H264   ? "h264_mp4toannexb"
                     : videoCodec == ZR_CODEC_H265 ? "hevc_mp4toannexb"
                                                   : nullptr;
  if (!name) return true;
  // The filter passes streams that are Annex-B already through unchanged.
  const AVBitStreamFilter* f = av_bsf_get_by_name(name);
  int r = f ? av_bsf_alloc(f, &m_bsf) : AVERROR_BSF_NOT_FOUND;
  if (r >= 0) {
    AVStream* vs = m_fmt->streams[m_video];
    r = avcodec_parameters_copy(m_bsf->par_in, vs->codecpar);
    m_bsf->time_base_in = vs->time_base;
    if (r >= 0) r = av_bsf_init(m_bsf);
  }
  if (r < 0) {
    error = std::string("cannot start the ") + name + " filter: " + AvError(r);
    return false;
  }
  return true;
}

int64_t MediaInput::PacketMs(const AVPacket* pkt, int index) {
  AVStream* s = m_fmt->streams[index];
  int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  int64_t ms;
  if (t != AV_NOPTS_VALUE) {
    ms = av_rescale_q(t, s->time_base, AVRational{1, 1000}) - m_startMs;
  } else if (index == m_video) {
    // Elementary streams may carry no times: count frames at the stream's rate.
    ms = (int64_t)(m_videoCount * 1000.0 / (fps > 0 ? fps : 25.0f));
  } else {
    ms = sampleRate ? m_audioSamples * 1000 / sampleRate : 0;
  }
  return ms < 0 ? 0 : ms;
}

CPacket* MediaInput::MakePacket(const AVPacket* pkt, int index, const CZrTime& start) {
  if (pkt->size <= 0) return nullptr;
  CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + (uint32_t)pkt->size, 0);
  if (!p) return nullptr;
  p->FrameInit();
  int64_t ms = PacketMs(pkt, index);
  if (index == m_video) {
    if (videoCodec == ZR_CODEC_JPEG) {
      p->FrameSetType(ZR_FRAME_JPEG);
    } else {
      p->FrameSetType((pkt->flags & AV_PKT_FLAG_KEY) ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO);
      p->FrameSetCodec(videoCodec);
    }
    p->FrameSetWidth(width);
    p->FrameSetHeight(height);
    p->FrameSetFPS(fps);
    ++m_videoCount;
  } else {
    p->FrameSetType(ZR_FRAME_AUDIO);
    p->FrameSetCodec(audioCodec);
    p->FrameSetChnNum(channels);
    p->FrameSetFreq(sampleRate);
    p->FrameSetBits(audioCodec == ZR_CODEC_PCM16 ? 16 : 8);
    int bytesPerSample = (audioCodec == ZR_CODEC_PCM16 ? 2 : 1) * channels;
    m_audioSamples += pkt->size / bytesPerSample;
  }
  p->FrameSetLength((uint32_t)pkt->size);
  CZrTime t = start;
  t.Add(ms);
  p->FrameSetTime(t);
  p->FrameSetTimeStamp((uint64_t)t.GetMilliseconds());
  memcpy(p->FrameGetData(), pkt->data, (size_t)pkt->size);
  return p;
}

MediaInput::Status MediaInput::Next(const CZrTime& start, CPacket*& out, std::string& error) {
  out = nullptr;
  while (m_ready.empty()) {
    if (m_eof) return END;
    int r = av_read_frame(m_fmt, m_pkt);
    if (r == AVERROR_EOF) {
      m_eof = true;
      if (!m_bsf) return END;
      r = av_bsf_send_packet(m_bsf, nullptr);  // drain
    } else if (r < 0) {
      error = "cannot read the input: " + AvError(r);
      return FAILED;
    } else if (m_pkt->stream_index == m_video && m_bsf) {
      r = av_bsf_send_packet(m_bsf, m_pkt);  // takes the packet's data
    } else {
      if (m_pkt->stream_index == m_video || m_pkt->stream_index == m_audio) {
        CPacket* p = MakePacket(m_pkt, m_pkt->stream_index, start);
        if (!p && m_pkt->size > 0) {
          av_packet_unref(m_pkt);
          error = "out of memory";
          return FAILED;
        }
        if (p) m_ready.push_back(p);
      }
      av_packet_unref(m_pkt);
      continue;
    }
    if (r < 0) {
      av_packet_unref(m_pkt);
      error = "the Annex-B filter refused a packet: " + AvError(r);
      return FAILED;
    }
    while ((r = av_bsf_receive_packet(m_bsf, m_pkt)) >= 0) {
      CPacket* p = MakePacket(m_pkt, m_video, start);
      bool empty = m_pkt->size <= 0;
      av_packet_unref(m_pkt);
      if (!p && !empty) {
        error = "out of memory";
        return FAILED;
      }
      if (p) m_ready.push_back(p);
    }
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
      error = "the Annex-B filter failed: " + AvError(r);
      return FAILED;
    }
  }
  out = m_ready.front();
  m_ready.pop_front();
  return PACKET;
}

double MediaInput::Fraction() const {
  if (!m_fmt || !m_fmt->pb) return 0;
  int64_t size = avio_size(m_fmt->pb);
  if (size <= 0) return 0;
  double f = (double)avio_tell(m_fmt->pb) / (double)size;
  return f > 1 ? 1 : f;
}

}  // namespace zrtool
