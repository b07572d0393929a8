#include "zr_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace {

struct Item {
  CZrMessageT msg;
  bool internal;  // the quit message that ThreadStop queued itself
};

struct Impl {
  std::string name;

  // Serialises ThreadStart and ThreadStop of threads other than this one.
  std::mutex control;
  std::thread thread;  // guarded by control

  std::atomic<bool> running{false};

  std::mutex queueMu;
  std::condition_variable queueCv;
  std::deque<Item> queue;  // guarded by queueMu

  bool Post(const CZrMessageT& m, bool internal) {
    try {
      std::lock_guard<std::mutex> lock(queueMu);
      queue.push_back(Item{m, internal});
    } catch (const std::bad_alloc&) {
      return false;
    }
    queueCv.notify_one();
    return true;
  }
};

Impl* Get(void* p) { return static_cast<Impl*>(p); }

// The CZrThread whose body runs on the calling thread, so that a stop from
// the body itself is told apart from one that must wait for it.
thread_local CZrThread* tCurrent = nullptr;

void SetName(const std::string& name) {
#if defined(__linux__) && defined(__GLIBC__)
  if (name.empty()) return;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

}  // namespace

// The priority hint and the flags have no effect here; the system schedules
// every thread alike.
CZrThread::CZrThread(const char* name, int, int) : m_impl(new Impl) {
  if (name) Get(m_impl)->name = name;
}

// A derived class stops the thread in its own destructor, while the body it
// runs still exists; this only makes sure no thread outlives the object, and
// calls no virtual function.
CZrThread::~CZrThread() {
  Impl* impl = Get(m_impl);
  if (impl->thread.joinable()) {
    impl->running = false;
    if (tCurrent == this) {
      impl->thread.detach();
    } else {
      impl->Post(CZrMessageT{ZR_MSG_QUIT, nullptr, nullptr}, true);
      impl->thread.join();
    }
  }
  delete impl;
}

namespace {

// Joins a body that has been told to stop or has returned by itself, then
// hands the messages it left to OnMessageCancel. Called with control held.
template <class Cancel, class Close>
void Finish(Impl* impl, Cancel cancel, Close close) {
  impl->thread.join();
  std::deque<Item> left;
  {
    std::lock_guard<std::mutex> lock(impl->queueMu);
    left.swap(impl->queue);
  }
  for (Item& it : left) {
    if (!it.internal) cancel(it.msg);
  }
  close();
}

}  // namespace

int CZrThread::ThreadStart() {
  Impl* impl = Get(m_impl);
  if (tCurrent == this) return -1;  // the body asks: it is running, or ending
  std::lock_guard<std::mutex> lock(impl->control);
  if (impl->running) return -1;
  if (impl->thread.joinable()) {
    // Stopped from its own body, or returned by itself: finish that run first.
    Finish(impl, [this](CZrMessageT& m) { OnMessageCancel(m); }, [this] { OnThreadClose(); });
  }
  impl->running = true;
  try {
    impl->thread = std::thread([this, impl] {
      tCurrent = this;
      SetName(impl->name);
      OnThreadStart();
      OnThreadRun();
      OnThreadStop();
      impl->running = false;
      tCurrent = nullptr;
    });
  } catch (...) {
    impl->running = false;
    return -1;
  }
  return 0;
}

int CZrThread::ThreadStop() {
  Impl* impl = Get(m_impl);
  if (tCurrent == this) {
    // Cannot wait for itself: the body sees the flag or the message and
    // returns; the next ThreadStart, ThreadStop or the destructor joins it.
    impl->running = false;
    impl->Post(CZrMessageT{ZR_MSG_QUIT, nullptr, nullptr}, true);
    return 0;
  }
  std::lock_guard<std::mutex> lock(impl->control);
  impl->running = false;
  if (!impl->thread.joinable()) return 0;
  impl->Post(CZrMessageT{ZR_MSG_QUIT, nullptr, nullptr}, true);
  Finish(impl, [this](CZrMessageT& m) { OnMessageCancel(m); }, [this] { OnThreadClose(); });
  return 0;
}

// Also false once the body has returned by itself.
bool CZrThread::IsRunning() { return Get(m_impl)->running; }

int CZrThread::PostMessage(uint32_t id, void* param1, void* param2) {
  return Get(m_impl)->Post(CZrMessageT{id, param1, param2}, false) ? 0 : -1;
}

bool CZrThread::GetMessage(CZrMessageT& msg, int timeoutMs) {
  Impl* impl = Get(m_impl);
  std::unique_lock<std::mutex> lock(impl->queueMu);
  auto ready = [impl] { return !impl->queue.empty(); };
  if (timeoutMs < 0) {
    impl->queueCv.wait(lock, ready);
  } else if (timeoutMs > 0) {
    impl->queueCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  }
  if (impl->queue.empty()) return false;
  msg = impl->queue.front().msg;
  impl->queue.pop_front();
  return true;
}

void CZrThread::OnMessageCancel(CZrMessageT&) {}
void CZrThread::OnThreadStart() {}
void CZrThread::OnThreadStop() {}
void CZrThread::OnThreadClose() {}
