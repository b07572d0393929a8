#include "zr_signal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Entry {
  CZrObject* subscriber;
  ZrHandler handler;
  std::atomic<bool> detached{false};
  std::atomic<int> inflight{0};  // calls of this handler running now, on any thread
};

using EntryList = std::vector<std::shared_ptr<Entry>>;

// The handlers this thread is running now, innermost last, so that Detach
// does not wait for a call that can only return after Detach itself.
thread_local std::vector<const Entry*> t_running;

struct Impl {
  std::mutex mu;  // guards list (the pointer, not the list it points to)
  // Replaced, never changed in place: a commit holds the list it began with
  // without holding the lock.
  std::shared_ptr<const EntryList> list = std::make_shared<EntryList>();

  std::shared_ptr<const EntryList> Snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return list;
  }
};

Impl* Get(void* p) { return static_cast<Impl*>(p); }

EntryList::const_iterator Find(const EntryList& l, CZrObject* s, ZrHandler h) {
  return std::find_if(l.begin(), l.end(),
                      [&](const std::shared_ptr<Entry>& e) { return e->subscriber == s && e->handler == h; });
}

// Counts a call of an entry's handler for its scope, also when it throws.
class Running {
public:
  explicit Running(Entry* e) : m_entry(e) { t_running.push_back(e); }
  ~Running() {
    t_running.pop_back();
    m_entry->inflight.fetch_sub(1);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

private:
  Entry* m_entry;
};

}  // namespace

IZrSignal::IZrSignal(int) : m_impl(new Impl) {}

IZrSignal::~IZrSignal() { delete Get(m_impl); }

int IZrSignal::Attach(CZrObject* subscriber, ZrHandler handler) {
  if (!subscriber || !handler) return -1;
  Impl* impl = Get(m_impl);
  std::lock_guard<std::mutex> lock(impl->mu);
  if (Find(*impl->list, subscriber, handler) != impl->list->end()) return 0;
  auto e = std::make_shared<Entry>();
  e->subscriber = subscriber;
  e->handler = handler;
  auto next = std::make_shared<EntryList>(*impl->list);
  next->push_back(std::move(e));
  impl->list = std::move(next);
  return 0;
}

// Waits for calls of the handler on other threads; a call on this thread (the
// handler detaching itself, or a handler further up this thread's stack) is
// not waited for, since it cannot return before Detach does. Two handlers
// that detach each other from two threads at once would wait for each other.
int IZrSignal::Detach(CZrObject* subscriber, ZrHandler handler) {
  Impl* impl = Get(m_impl);
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    auto it = Find(*impl->list, subscriber, handler);
    if (it == impl->list->end()) return -1;
    e = *it;
    auto next = std::make_shared<EntryList>();
    next->reserve(impl->list->size() - 1);
    for (const auto& x : *impl->list)
      if (x != e) next->push_back(x);
    impl->list = std::move(next);
  }
  // A commit counts itself in before it looks at the flag, and this looks at
  // the count after setting the flag: either the commit sees the flag and
  // skips the handler, or this sees the call and waits for it.
  e->detached.store(true);
  const int mine = (int)std::count(t_running.begin(), t_running.end(), e.get());
  while (e->inflight.load() > mine) std::this_thread::sleep_for(std::chrono::microseconds(50));
  return 0;
}

// Calls the handlers attached when the commit began, in the order they were
// attached. One detached meanwhile is skipped; one attached meanwhile is first
// called by the next commit.
int IZrSignal::Commit(CZrObject* sender, uint32_t id, void* param1, void* param2) {
  std::shared_ptr<const EntryList> snapshot = Get(m_impl)->Snapshot();
  int called = 0;
  for (const std::shared_ptr<Entry>& e : *snapshot) {
    e->inflight.fetch_add(1);
    if (e->detached.load()) {
      e->inflight.fetch_sub(1);
      continue;
    }
    Running mark(e.get());
    (e->subscriber->*(e->handler))(sender, id, param1, param2);
    ++called;
  }
  return called;
}

int IZrSignal::GetCount() const {
  Impl* impl = Get(m_impl);
  std::lock_guard<std::mutex> lock(impl->mu);
  return (int)impl->list->size();
}
