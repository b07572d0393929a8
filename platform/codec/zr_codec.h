// The codec library: audio decoding (G.711, G.726, AAC to 16-bit PCM) and encoding
// (16-bit PCM to AAC-LC), output delivered through a signal.
#pragma once

#include "packet.h"
#include "zr_signal.h"

#if defined(_WIN32)
#  if defined(ZRCODEC_BUILD)
#    define ZRCODEC_API __declspec(dllexport)
#  else
#    define ZRCODEC_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define ZRCODEC_API __attribute__((visibility("default")))
#else
#  define ZRCODEC_API
#endif

// Signal id of every output packet; param1 = the packet (valid during the call).
enum { ZR_MSG_CODEC_OUTPUT = 2123 };

enum { ZR_CODEC_MODE_DECODE = 0, ZR_CODEC_MODE_ENCODE = 1 };

// Result codes of the codec's operations: the same values as the module's.
enum {
  ZR_CODEC_OK = 0,
  ZR_CODEC_FAIL = -1,            // the codec library refused the data or failed
  ZR_CODEC_INVALID_ARG = -4,     // null or empty packet, odd PCM byte count, bad mode
  ZR_CODEC_NO_MEMORY = -6,
  ZR_CODEC_NOT_READY = -7,       // not open, or called from one of its own handlers
  ZR_CODEC_NOT_SUPPORTED = -10,  // a packet this mode does not take
};

// Decoding (mode 0) takes audio packets of codecs 4, 5 (G.711), 12 (G.726 at
// 32 kbit/s) and 13 (G.726 at 16 kbit/s, both with the first code in the high
// bits of a byte) and 8 (AAC: an ADTS frame or frames, or one raw access
// unit taken as AAC-LC at the packet's rate and channel count, 8000 Hz mono
// when it tells neither) and gives one 16-bit PCM packet (codec 9,
// interleaved) per input, with the input's time and timestamp and its channel
// count and sample rate (AAC: those the decoder found; a unit that gives no
// samples gives no packet). G.726 and AAC keep their state from packet to
// packet. Any other packet answers ZR_CODEC_NOT_SUPPORTED and gives nothing.
//
// Encoding (mode 1) takes 16-bit PCM (codec 9) at 8000 Hz mono (a channel
// count or rate of 0 is taken as these) and gives AAC-LC, codec 8: one raw
// access unit per 1024 samples, the first one after 2048 samples (the
// encoder's delay). Each unit carries the time and timestamp of its first
// sample, derived from the input packet that held it and the sample count
// since that packet's start; the encoder's first (priming) unit carries those
// of the first input.
//
// Output packets reach every attached handler inside Input (and Close):
// id ZR_MSG_CODEC_OUTPUT, the codec as sender, param1 the packet, param2 null.
// A handler that keeps the packet takes its own reference. One thread at a
// time; a handler may attach and detach, but Open, Input and Close called
// from a handler answer ZR_CODEC_NOT_READY.

class IZrAudioCodec : public CZrObject {
public:
  virtual ~IZrAudioCodec() {}
  virtual uint32_t AddRef() = 0;
  // The last release destroys the codec.
  virtual uint32_t Release() = 0;
  // 0 decode, 1 encode; 0 is success. A codec already open answers
  // ZR_CODEC_FAIL (Close it first).
  virtual int Open(int mode) = 0;
  // One packet in; output packets reach the attached handlers before it returns.
  virtual int Input(CPacket* packet) = 0;
  virtual int Attach(CZrObject* subscriber, ZrHandler handler) = 0;
  virtual int Detach(CZrObject* subscriber, ZrHandler handler) = 0;
  // Flushes what the encoder still holds (delivered to the handlers), then
  // frees the codec state; the object may be opened again.
  virtual int Close() = 0;
  // Encoding only: copies the AudioSpecificConfig of the output (0x15 0x88,
  // AAC-LC at 8000 Hz mono, possibly followed by an explicit "no SBR"
  // extension) into buf; answers its byte count, ZR_CODEC_NOT_READY when not
  // open for encoding, ZR_CODEC_INVALID_ARG when buf is null or too small.
  virtual int GetConfig(uint8_t* buf, int size) = 0;
};

// Sample-rate conversion of 16-bit mono PCM, for a writer whose encoder takes
// one rate only. Opaque; one thread at a time per converter.
struct ZrPcmResampler;

extern "C" {
// "IZrAudioCodec" (any case), 0: a new codec object with one reference; null
// for any other name.
ZRCODEC_API IZrAudioCodec* ZrCodecGetInterface(const char* name, int flags);

// A converter from inRate to outRate (both > 0); null when the library cannot
// convert (no resampler in this build or on this machine, a rate it refuses,
// no memory).
ZRCODEC_API ZrPcmResampler* ZrCodecResamplerCreate(int inRate, int outRate);
// The most samples that a Convert of count more input samples may give.
ZRCODEC_API int ZrCodecResamplerOutBound(ZrPcmResampler* r, int count);
// Converts count samples of in (null and 0: gives out what the converter still
// holds) into out, which has room for room samples; answers the samples
// written, or a negative count on failure.
ZRCODEC_API int ZrCodecResamplerConvert(ZrPcmResampler* r, int16_t* out, int room,
                                        const int16_t* in, int count);
// Frees the converter (null is ignored).
ZRCODEC_API void ZrCodecResamplerFree(ZrPcmResampler* r);
}
