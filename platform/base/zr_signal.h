// Synchronous publish/subscribe.
#pragma once

#include "zr_types.h"

// Commit reaches every attached handler before it returns. No lock of the
// signal is held while a handler runs, so a handler may attach or detach
// handlers (its own included) and commits may come from several threads.
// Once Detach returns, the handler is not running on any other thread and is
// not called again (a handler that detaches itself returns normally).
class ZRBASE_API IZrSignal {
public:
  explicit IZrSignal(int unused = 0);
  virtual ~IZrSignal();
  IZrSignal(const IZrSignal&) = delete;
  IZrSignal& operator=(const IZrSignal&) = delete;

  // 0, or -1 for a null subscriber or handler. Attaching the same pair twice
  // keeps one entry.
  virtual int Attach(CZrObject* subscriber, ZrHandler handler);
  // 0, or -1 when the pair is not attached.
  virtual int Detach(CZrObject* subscriber, ZrHandler handler);
  // Number of handlers called.
  virtual int Commit(CZrObject* sender, uint32_t id, void* param1, void* param2);
  int GetCount() const;

private:
  void* m_impl;
};
