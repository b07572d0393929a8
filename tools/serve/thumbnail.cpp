// A key frame into a small JPEG: libavcodec decodes it, libswscale scales it
// to the size asked for, and libavcodec's MJPEG encoder writes the picture.
#include "thumbnail.h"

#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace zrserve {

namespace {

// The FFmpeg free functions take the address of a pointer and null it, hence the by-value
// parameter. With these deleters every early return below releases what was allocated so far.
struct CodecCtxFree { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
struct FrameFree { void operator()(AVFrame* f) const { av_frame_free(&f); } };
struct PacketFree { void operator()(AVPacket* p) const { av_packet_free(&p); } };
using CodecCtx = std::unique_ptr<AVCodecContext, CodecCtxFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// Decodes one access unit: sent, then drained, since a decoder may hold the
// picture until it knows no earlier one follows.
bool Decode(AVCodecID id, const uint8_t* au, size_t n, Frame& out, std::string& error) {
  const AVCodec* dec = avcodec_find_decoder(id);
  if (!dec) { error = "no decoder for this codec"; return false; }
  CodecCtx ctx(avcodec_alloc_context3(dec));
  if (!ctx) { error = "out of memory"; return false; }
  // One picture gains nothing from frame threads, which would only add delay and start-up cost.
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), dec, nullptr) < 0) { error = "the decoder does not open"; return false; }
  Packet pkt(av_packet_alloc());
  if (!pkt || av_new_packet(pkt.get(), (int)n) < 0) { error = "out of memory"; return false; }
  // Copied because a decoder may read past the end of its input; av_new_packet allocates the
  // padding for that behind the n bytes.
  memcpy(pkt->data, au, n);
  pkt->flags |= AV_PKT_FLAG_KEY;
  out.reset(av_frame_alloc());
  if (!out) { error = "out of memory"; return false; }
  if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) { error = "the key frame does not decode"; return false; }
  avcodec_send_packet(ctx.get(), nullptr);
  if (avcodec_receive_frame(ctx.get(), out.get()) < 0) { error = "the key frame gives no picture"; return false; }
  return true;
}

}  // namespace

bool EncodeThumbnail(int codec, const uint8_t* au, size_t n, int maxWidth, std::string& jpeg,
                     std::string& error) {
  AVCodecID id = codec == 1 ? AV_CODEC_ID_H264 : codec == 2 ? AV_CODEC_ID_HEVC
                 : codec == 14 ? AV_CODEC_ID_MJPEG : AV_CODEC_ID_NONE;
  if (id == AV_CODEC_ID_NONE) { error = "not a video codec that has pictures"; return false; }
  // The limit of 64 MiB also keeps the size within the int that Decode casts it to.
  if (!au || n == 0 || n > (64u << 20)) { error = "no picture data"; return false; }
  Frame src;
  if (!Decode(id, au, n, src, error)) return false;
  if (src->width <= 0 || src->height <= 0) { error = "a picture without a size"; return false; }

  int w = src->width, h = src->height;
  if (maxWidth > 0 && w > maxWidth) {
    // Multiplied in 64 bits before dividing, so that large sizes do not overflow: 1920x1080 at a
    // width of 320 gives a height of 180. Smaller pictures are never enlarged.
    h = (int)((int64_t)h * maxWidth / w);
    w = maxWidth;
  }
  // The 4:2:0 layout halves the colour planes in both directions, so both sides are rounded down
  // to even: 321x181 becomes 320x180.
  w &= ~1;
  h &= ~1;
  // Very flat pictures end here: 4000x10 at a width of 320 has a height of 0 after the division.
  if (w < 2 || h < 2) { error = "a picture too small to show"; return false; }
  Frame dst(av_frame_alloc());
  if (!dst) { error = "out of memory"; return false; }
  // The full-range variant of 4:2:0, which is what JPEG uses. Format and size must be set before
  // av_frame_get_buffer, which works out the planes from them.
  dst->format = AV_PIX_FMT_YUVJ420P;
  dst->width = w;
  dst->height = h;
  if (av_frame_get_buffer(dst.get(), 0) < 0) { error = "out of memory"; return false; }
  SwsContext* sws = sws_getContext(src->width, src->height, (AVPixelFormat)src->format, w, h,
                                   AV_PIX_FMT_YUVJ420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) { error = "the picture cannot be scaled"; return false; }
  sws_scale(sws, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
  sws_freeContext(sws);

  const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!enc) { error = "no JPEG encoder"; return false; }
  CodecCtx ectx(avcodec_alloc_context3(enc));
  if (!ectx) { error = "out of memory"; return false; }
  ectx->width = w;
  ectx->height = h;
  ectx->pix_fmt = AV_PIX_FMT_YUVJ420P;
  // The encoder does not open without a time base; for a single picture its value has no effect on
  // the image.
  ectx->time_base = AVRational{1, 25};
  // Asks for a fixed quantiser instead of a bit rate. The scale of 4 is converted to FFmpeg's
  // lambda units, and the frame carries the same value below because the encoder reads it per
  // picture.
  ectx->flags |= AV_CODEC_FLAG_QSCALE;
  ectx->global_quality = FF_QP2LAMBDA * 4;
  if (avcodec_open2(ectx.get(), enc, nullptr) < 0) { error = "the JPEG encoder does not open"; return false; }
  dst->quality = ectx->global_quality;
  if (avcodec_send_frame(ectx.get(), dst.get()) < 0) { error = "the picture does not encode"; return false; }
  Packet out(av_packet_alloc());
  // No draining is needed, as each MJPEG picture stands alone and its packet is ready once the
  // frame is in.
  if (!out || avcodec_receive_packet(ectx.get(), out.get()) < 0) { error = "the picture does not encode"; return false; }
  jpeg.assign((const char*)out->data, (size_t)out->size);
  return true;
}

}  // namespace zrserve
