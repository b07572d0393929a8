// The codec library: audio decoding (G.711, G.726 to 16-bit PCM) and encoding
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
#else
#  define ZRCODEC_API __attribute__((visibility("default")))
#endif

// Signal id of every output packet; param1 = the packet (valid during the call).
enum { ZR_MSG_CODEC_OUTPUT = 2123 };

enum { ZR_CODEC_MODE_DECODE = 0, ZR_CODEC_MODE_ENCODE = 1 };

class IZrAudioCodec : public CZrObject {
public:
  virtual ~IZrAudioCodec() {}
  virtual uint32_t AddRef() = 0;
  // The last release destroys the codec.
  virtual uint32_t Release() = 0;
  // 0 decode, 1 encode; 0 is success.
  virtual int Open(int mode) = 0;
  // One packet in; output packets reach the attached handlers before it returns.
  virtual int Input(CPacket* packet) = 0;
  virtual int Attach(CZrObject* subscriber, ZrHandler handler) = 0;
  virtual int Detach(CZrObject* subscriber, ZrHandler handler) = 0;
  // Flushes what the encoder still holds (delivered to the handlers), then
  // frees the codec state; the object may be opened again.
  virtual int Close() = 0;
};

extern "C" {
// "IZrAudioCodec" (any case), 0: a new codec object with one reference; null
// for any other name.
ZRCODEC_API IZrAudioCodec* ZrCodecGetInterface(const char* name, int flags);
}
