// A list of element pointers that may own its elements: the AVI and MP4
// writers queue the audio codec's output in one (CZrListP<CPacket>).
#pragma once

#include <cstdlib>

#include "packet.h"
#include "zr_list.h"

// How an owning list disposes of an element it drops.
template <class T>
inline void ZrListDispose(T* item) {
  delete item;
}
// A packet is dropped by giving back the list's reference.
template <>
inline void ZrListDispose<CPacket>(CPacket* item) {
  item->Release();
}

template <class T>
class CZrListP : public CZrListT<T> {
public:
  enum { DROP_DESTROY = 1, DROP_FREE = 2 };

  // owning: the list disposes of the elements it drops, by dropMode
  // (DROP_DESTROY: ZrListDispose; DROP_FREE: the C runtime's free).
  explicit CZrListP(int growBy = 16, uint8_t owning = 1, int32_t dropMode = DROP_DESTROY)
      : CZrListT<T>(growBy), m_owning(owning), m_dropMode(dropMode) {}
  ~CZrListP() override { this->RemoveAll(); }

  void DestroyItem(void** slot) override {
    if (!m_owning || !slot || !*slot) return;
    if (m_dropMode == DROP_DESTROY)
      ZrListDispose(static_cast<T*>(*slot));
    else if (m_dropMode == DROP_FREE)
      free(*slot);
    *slot = nullptr;
  }

private:
  uint8_t m_owning;
  int32_t m_dropMode;
};
