#include "zr_signal.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Entry {
  CZrObject* subscriber;
  ZrHandler handler;
  bool detached = false;                 // guarded by Impl::mu
  std::vector<std::thread::id> running;  // threads inside this handler; guarded by Impl::mu
};

struct Impl {
  std::mutex mu;
  std::condition_variable idle;  // an entry's handler returned
  std::vector<std::shared_ptr<Entry>> entries;  // guarded by mu

  std::vector<std::shared_ptr<Entry>>::iterator Find(CZrObject* s, ZrHandler h) {
    return std::find_if(entries.begin(), entries.end(), [&](const std::shared_ptr<Entry>& e) {
      return e->subscriber == s && e->handler == h;
    });
  }
};

Impl* Get(void* p) { return static_cast<Impl*>(p); }

// Marks the calling thread as running an entry's handler for its scope, so
// that a Detach on another thread waits for it; also when the handler throws.
class Running {
public:
  Running(Impl* impl, Entry* e) : m_impl(impl), m_entry(e) {}
  ~Running() {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    auto& r = m_entry->running;
    r.erase(std::find(r.begin(), r.end(), std::this_thread::get_id()));
    if (m_entry->detached) m_impl->idle.notify_all();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

private:
  Impl* m_impl;
  Entry* m_entry;
};

}  // namespace

IZrSignal::IZrSignal(int) : m_impl(new Impl) {}

IZrSignal::~IZrSignal() { delete Get(m_impl); }

int IZrSignal::Attach(CZrObject* subscriber, ZrHandler handler) {
  if (!subscriber || !handler) return -1;
  Impl* impl = Get(m_impl);
  std::lock_guard<std::mutex> lock(impl->mu);
  if (impl->Find(subscriber, handler) != impl->entries.end()) return 0;
  auto e = std::make_shared<Entry>();
  e->subscriber = subscriber;
  e->handler = handler;
  impl->entries.push_back(std::move(e));
  return 0;
}

// Waits for calls of the handler on other threads; a call on this thread (the
// handler detaching itself, or a handler further up this thread's stack) is
// not waited for, since it cannot return before Detach does. Two handlers
// that detach each other from two threads at once would wait for each other.
int IZrSignal::Detach(CZrObject* subscriber, ZrHandler handler) {
  Impl* impl = Get(m_impl);
  std::unique_lock<std::mutex> lock(impl->mu);
  auto it = impl->Find(subscriber, handler);
  if (it == impl->entries.end()) return -1;
  std::shared_ptr<Entry> e = *it;
  impl->entries.erase(it);
  e->detached = true;
  const std::thread::id self = std::this_thread::get_id();
  impl->idle.wait(lock, [&] {
    return std::all_of(e->running.begin(), e->running.end(),
                       [&](const std::thread::id& id) { return id == self; });
  });
  return 0;
}

// Calls the handlers attached when the commit began, in the order they were
// attached. One detached meanwhile is skipped; one attached meanwhile is first
// called by the next commit.
int IZrSignal::Commit(CZrObject* sender, uint32_t id, void* param1, void* param2) {
  Impl* impl = Get(m_impl);
  std::vector<std::shared_ptr<Entry>> snapshot;
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    snapshot = impl->entries;
  }
  int called = 0;
  for (const std::shared_ptr<Entry>& e : snapshot) {
    {
      std::lock_guard<std::mutex> lock(impl->mu);
      if (e->detached) continue;
      e->running.push_back(std::this_thread::get_id());
    }
    Running mark(impl, e.get());
    (e->subscriber->*(e->handler))(sender, id, param1, param2);
    ++called;
  }
  return called;
}

int IZrSignal::GetCount() const {
  Impl* impl = Get(m_impl);
  std::lock_guard<std::mutex> lock(impl->mu);
  return (int)impl->entries.size();
}
