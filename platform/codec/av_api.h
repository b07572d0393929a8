// FFmpeg's functions as the codec library calls them: one table, filled the
// first time a codec needs FFmpeg. On Linux the libraries are opened then by
// their sonames (those of the headers compiled against), so that a process
// that only plays recordings never loads them.
#pragma once

#if defined(ZR_HAVE_LIBAVCODEC)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

// Every FFmpeg function the library calls, with the library that holds it.
#define ZR_AV_FUNCTIONS(X)                 \
  X(avutil, av_channel_layout_copy)        \
  X(avutil, av_channel_layout_default)     \
  X(avutil, av_channel_layout_uninit)      \
  X(avutil, av_frame_alloc)                \
  X(avutil, av_frame_free)                 \
  X(avutil, av_frame_get_buffer)           \
  X(avutil, av_frame_make_writable)        \
  X(avutil, av_frame_unref)                \
  X(avutil, av_mallocz)                    \
  X(avcodec, av_new_packet)                \
  X(avcodec, av_packet_alloc)              \
  X(avcodec, av_packet_free)               \
  X(avcodec, av_packet_unref)              \
  X(avcodec, avcodec_alloc_context3)       \
  X(avcodec, avcodec_find_decoder_by_name) \
  X(avcodec, avcodec_find_encoder_by_name) \
  X(avcodec, avcodec_free_context)         \
  X(avcodec, avcodec_open2)                \
  X(avcodec, avcodec_receive_frame)        \
  X(avcodec, avcodec_receive_packet)       \
  X(avcodec, avcodec_send_frame)           \
  X(avcodec, avcodec_send_packet)          \
  X(swresample, swr_alloc_set_opts2)       \
  X(swresample, swr_convert)               \
  X(swresample, swr_free)                  \
  X(swresample, swr_get_out_samples)       \
  X(swresample, swr_init)

struct ZrAvApi {
#define ZR_AV_MEMBER(lib, name) decltype(&::name) name;
  ZR_AV_FUNCTIONS(ZR_AV_MEMBER)
#undef ZR_AV_MEMBER
};

// The table, or null when FFmpeg's libraries (or one of the functions) cannot
// be loaded; then the codecs that need them are not supported. The first call
// loads them (safe from any thread); later calls answer the same.
const ZrAvApi* ZrAvLoad();
#endif
