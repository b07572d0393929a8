// Sample-rate conversion of mono 16-bit PCM through libswresample, loaded on
// the first converter. Without it no converter is made.
#include <cstdint>
#include <new>

#include "av_api.h"
#include "zr_codec.h"

#if defined(ZR_HAVE_LIBAVCODEC)
// Keeps the function table beside the context, so that later calls need not load it again.
struct ZrPcmResampler {
  const ZrAvApi* av;
  SwrContext* swr;
};
#else
struct ZrPcmResampler {};
#endif

extern "C" ZRCODEC_API ZrPcmResampler* ZrCodecResamplerCreate(int inRate, int outRate) {
  if (inRate <= 0 || outRate <= 0) return nullptr;
#if defined(ZR_HAVE_LIBAVCODEC)
  const ZrAvApi* av = ZrAvLoad();
  if (!av) return nullptr;
  SwrContext* swr = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  // Output settings come before input settings; both are mono S16, so only the rate changes.
  // swr_init runs only if the allocation succeeded, and swr_free accepts a null context, so one
  // branch cleans up after either failure.
  if (av->swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, outRate, &mono, AV_SAMPLE_FMT_S16,
                              inRate, 0, nullptr) < 0 ||
      av->swr_init(swr) < 0) {
    av->swr_free(&swr);
    return nullptr;
  }
  ZrPcmResampler* r = new (std::nothrow) ZrPcmResampler{av, swr};
  // Nothing owns the context until the struct exists, so a failed allocation must free it here.
  if (!r) av->swr_free(&swr);
  return r;
#else
  return nullptr;
#endif
}

extern "C" ZRCODEC_API int ZrCodecResamplerOutBound(ZrPcmResampler* r, int count) {
#if defined(ZR_HAVE_LIBAVCODEC)
  if (!r || count < 0) return -1;
  // The bound includes samples still buffered from earlier calls, so it can change after each
  // conversion.
  return r->av->swr_get_out_samples(r->swr, count);
#else
  (void)r;
  (void)count;
  return -1;
#endif
}

extern "C" ZRCODEC_API int ZrCodecResamplerConvert(ZrPcmResampler* r, int16_t* out, int room,
                                                   const int16_t* in, int count) {
#if defined(ZR_HAVE_LIBAVCODEC)
  if (!r || !out || room < 0 || count < 0 || (count > 0 && !in)) return -1;
  uint8_t* outp[1] = {reinterpret_cast<uint8_t*>(out)};
  const uint8_t* inp[1] = {reinterpret_cast<const uint8_t*>(in)};
  // A null input array tells swresample to flush; output that does not fit in room stays buffered
  // for a later call.
  return r->av->swr_convert(r->swr, outp, room, count > 0 ? inp : nullptr, count);
#else
  (void)r;
  (void)out;
  (void)room;
  (void)in;
  (void)count;
  return -1;
#endif
}

extern "C" ZRCODEC_API void ZrCodecResamplerFree(ZrPcmResampler* r) {
  if (!r) return;
#if defined(ZR_HAVE_LIBAVCODEC)
  // The context goes first, because its pointer lives in the struct deleted below.
  r->av->swr_free(&r->swr);
#endif
  delete r;
}
