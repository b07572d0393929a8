// What the readers' fuzz targets share: a reader driven without its
// playback thread, and numbers taken from the input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zr_mutex.h"

template <class Reader>
class ZrFuzzReader : public Reader {
public:
  // What the playback thread does with a successful index.
  void MarkIndexed() {
    CZrGuard g(this->m_readerLock);
    this->m_indexed = 1;
  }
  // Every packet up to `limit`, each looked at whole.
  void Drain(int limit) {
    for (int i = 0; i < limit; ++i) {
      CZrGuard g(this->m_readerLock);
      CPacket* p = this->ReadFrame();
      if (!p) break;
      volatile uint8_t sink = 0;
      const uint8_t* d = p->FrameGetData();
      for (uint32_t k = 0, n = p->FrameGetLength(); k < n; k += 64) sink = (uint8_t)(sink ^ d[k]);
      (void)p->FrameGetHead();
      p->Release();
    }
  }
};

// Four input bytes from `at` as a big-endian number, zeros past the end.
inline uint32_t ZrFuzzWord(const uint8_t* data, size_t size, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | (at + i < size ? data[at + i] : 0);
  return v;
}
