// A thread with a message queue.
#pragma once

#include "zr_types.h"

struct CZrMessageT {
  uint32_t id = 0;
  void* param1 = nullptr;
  void* param2 = nullptr;
};

// Message id that ends a thread's loop; ThreadStop posts it.
enum { ZR_MSG_QUIT = 1 };

class ZRBASE_API CZrThread {
public:
  // (null, 0, 30): name (may be null), flags, priority hint.
  CZrThread(const char* name = nullptr, int flags = 0, int priority = 30);
  virtual ~CZrThread();
  CZrThread(const CZrThread&) = delete;
  CZrThread& operator=(const CZrThread&) = delete;

  // Starts the thread, which runs OnThreadStart, OnThreadRun, OnThreadStop.
  // 0, or -1 when it is already running or cannot be started.
  int ThreadStart();
  // Tells the thread to stop (IsRunning answers false from now on, and a
  // message with id 1 is queued), then waits until the body has returned.
  // Called from the thread itself it does not wait. Safe when not started.
  int ThreadStop();
  // True from ThreadStart until the thread is told to stop.
  virtual bool IsRunning();

  // Queues a message for the thread; 0, or -1 when out of memory.
  int PostMessage(uint32_t id, void* param1 = nullptr, void* param2 = nullptr);
  // Takes the oldest message, waiting up to timeoutMs (0: no wait, -1: forever).
  // False when none came in time.
  bool GetMessage(CZrMessageT& msg, int timeoutMs);

protected:
  // Called for each message still queued when the thread stops.
  virtual void OnMessageCancel(CZrMessageT& msg);
  virtual void OnThreadStart();
  virtual void OnThreadStop();
  // Called once after the body has returned and the thread has been joined.
  virtual void OnThreadClose();
  // The body of the thread.
  virtual void OnThreadRun() = 0;

private:
  void* m_impl;
};
