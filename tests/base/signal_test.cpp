// Signal: attach rules, changes of the handler list during a commit, commits
// from several threads, and Detach waiting for a handler running elsewhere.
#include "zr_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Test subscriber whose handlers record how they were called. The counters are atomic because
// commits on several threads can run OnB at the same moment; OnA also writes plain fields and runs
// action, so it suits tests where those writes cannot overlap.
class Sub : public CZrObject {
public:
  int OnA(CZrObject* sender, uint32_t id, void* p1, void* p2) {
    // Counted before action runs, so an action can read calls and tell a nested call from the
    // first one.
    ++calls;
    lastSender = sender;
    lastId = id;
    last1 = p1;
    last2 = p2;
    // Calling an empty std::function throws, and some tests leave action unset.
    if (action) action();
    return 0;
  }
  int OnB(CZrObject*, uint32_t, void*, void*) {
    ++callsB;
    return 0;
  }

  std::atomic<int> calls{0};
  std::atomic<int> callsB{0};
  CZrObject* lastSender = nullptr;
  uint32_t lastId = 0;
  void* last1 = nullptr;
  void* last2 = nullptr;
  std::function<void()> action;
};

const ZrHandler kA = ZR_HANDLER(Sub::OnA);
const ZrHandler kB = ZR_HANDLER(Sub::OnB);

TEST(ZrSignal, AttachAndDetachRules) {
  IZrSignal sig(0);
  Sub s, t;
  EXPECT_EQ(sig.Attach(nullptr, kA), -1);
  EXPECT_EQ(sig.Attach(&s, nullptr), -1);
  EXPECT_EQ(sig.Detach(&s, kA), -1);
  EXPECT_EQ(sig.Attach(&s, kA), 0);
  EXPECT_EQ(sig.Attach(&s, kA), 0);  // same pair: one entry
  EXPECT_EQ(sig.Attach(&s, kB), 0);  // same subscriber, other handler
  EXPECT_EQ(sig.Attach(&t, kA), 0);  // other subscriber, same handler
  // The entries are s with kA, s with kB and t with kA; the null attempts and the repeat added
  // nothing.
  EXPECT_EQ(sig.GetCount(), 3);

  int x = 0, y = 0;
  Sub sender;
  EXPECT_EQ(sig.Commit(&sender, 2106, &x, &y), 3);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.callsB, 1);
  EXPECT_EQ(t.calls, 1);
  EXPECT_EQ(s.lastSender, &sender);
  EXPECT_EQ(s.lastId, 2106u);
  EXPECT_EQ(s.last1, &x);
  EXPECT_EQ(s.last2, &y);

  EXPECT_EQ(sig.Detach(&s, kA), 0);
  EXPECT_EQ(sig.Detach(&s, kA), -1);
  EXPECT_EQ(sig.GetCount(), 2);
  EXPECT_EQ(sig.Commit(&sender, 1, nullptr, nullptr), 2);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(t.calls, 2);
}

// The first handler changes the list while the commit runs; the table says
// who is reached in this commit and in the next one.
struct ListChange {
  const char* what;
  int (*change)(IZrSignal&, Sub& first, Sub& second, Sub& extra);
  // calledNow and calledNext are Commit's return values; the other numbers are running totals over
  // both commits. In the first case, 2, 1, 1, 0 and then 1, 1, 2, 0 mean that first ran once in
  // all and second ran once per commit.
  int calledNow, firstNow, secondNow, extraNow;
  int calledNext, firstNext, secondNext, extraNext;
};

TEST(ZrSignal, HandlersChangeTheListDuringACommit) {
  const ListChange cases[] = {
      {"first detaches itself",
       [](IZrSignal& g, Sub& a, Sub&, Sub&) { return g.Detach(&a, kA); },
       2, 1, 1, 0, /*next*/ 1, 1, 2, 0},
      {"first detaches the second, which is not called afterwards",
       [](IZrSignal& g, Sub&, Sub& b, Sub&) { return g.Detach(&b, kA); },
       1, 1, 0, 0, 1, 2, 0, 0},
      {"first attaches another, first called by the next commit",
       [](IZrSignal& g, Sub&, Sub&, Sub& x) { return g.Attach(&x, kA); },
       2, 1, 1, 0, 3, 2, 2, 1},
      {"second detached and attached again: a new entry, not called now",
       [](IZrSignal& g, Sub&, Sub& b, Sub&) {
         return g.Detach(&b, kA) | g.Attach(&b, kA);
       },
       1, 1, 0, 0, 2, 2, 1, 0},
  };
  for (const ListChange& c : cases) {
    SCOPED_TRACE(c.what);
    IZrSignal sig;
    Sub first, second, extra;
    // Starts nonzero so that the check for 0 also fails if the handler never made the change.
    int changeResult = 1;
    bool done = false;
    first.action = [&] {
      // The expected totals assume a single change, made in the first commit; the second commit
      // then runs against the resulting list.
      if (done) return;
      done = true;
      changeResult = c.change(sig, first, second, extra);
    };
    // Attach order matters: the case that detaches second expects it uncalled, which needs first
    // to run before it.
    ASSERT_EQ(sig.Attach(&first, kA), 0);
    ASSERT_EQ(sig.Attach(&second, kA), 0);
    EXPECT_EQ(sig.Commit(nullptr, 7, nullptr, nullptr), c.calledNow);
    EXPECT_EQ(changeResult, 0);
    EXPECT_EQ(first.calls, c.firstNow);
    EXPECT_EQ(second.calls, c.secondNow);
    EXPECT_EQ(extra.calls, c.extraNow);
    EXPECT_EQ(sig.Commit(nullptr, 7, nullptr, nullptr), c.calledNext);
    EXPECT_EQ(first.calls, c.firstNext);
    EXPECT_EQ(second.calls, c.secondNext);
    EXPECT_EQ(extra.calls, c.extraNext);
  }
}

// A handler that waits for another thread to use the signal would hang if
// the commit held the signal's lock.
TEST(ZrSignal, NoLockIsHeldWhileAHandlerRuns) {
  IZrSignal sig;
  Sub a, b;
  int innerCommit = -1;
  a.action = [&] {
    // The commit on the other thread reaches this handler again, with calls at 2; returning here
    // keeps it from starting yet another thread.
    if (a.calls > 1) return;
    std::thread other([&] {
      sig.Attach(&b, kB);
      innerCommit = sig.Commit(nullptr, 9, nullptr, nullptr);
      sig.Detach(&b, kB);
    });
    other.join();
  };
  sig.Attach(&a, kA);
  // The outer commit counts a alone, because b joined after it began; the inner one reaches both.
  EXPECT_EQ(sig.Commit(nullptr, 8, nullptr, nullptr), 1);
  EXPECT_EQ(innerCommit, 2);
  EXPECT_EQ(b.callsB, 1);
  EXPECT_EQ(a.calls, 2);
}

TEST(ZrSignal, CommitsFromSeveralThreads) {
  IZrSignal sig;
  Sub steady, churn;
  sig.Attach(&steady, kB);
  std::atomic<bool> stop{false};
  // Attaches and detaches a second handler all the while.
  std::thread churner([&] {
    while (!stop) {
      sig.Attach(&churn, kB);
      sig.Detach(&churn, kB);
    }
  });
  const int kThreads = 4, kCommits = 2000;
  std::atomic<int> reached{0};
  std::vector<std::thread> committers;
  for (int i = 0; i < kThreads; ++i) {
    committers.emplace_back([&] {
      for (int n = 0; n < kCommits; ++n) reached += sig.Commit(nullptr, 1, nullptr, nullptr);
    });
  }
  // Committers are joined before stop is set so that the list keeps changing under all their
  // commits.
  for (auto& t : committers) t.join();
  stop = true;
  churner.join();
  EXPECT_EQ(steady.callsB, kThreads * kCommits);
  // How often churn is caught attached varies from run to run, so its own counter supplies that
  // share; steady accounts for 4 * 2000 = 8000.
  EXPECT_EQ(reached, kThreads * kCommits + churn.callsB);
  EXPECT_EQ(sig.GetCount(), 1);
}

TEST(ZrSignal, DetachWaitsForTheHandlerOnAnotherThread) {
  IZrSignal sig;
  Sub s;
  std::atomic<bool> entered{false}, release{false}, returned{false};
  std::atomic<bool> detachReturned{false}, sawReturned{false};
  s.action = [&] {
    entered = true;
    while (!release) std::this_thread::yield();
    // Widens the gap between release and returned, so a Detach that came back before the handler
    // ended would likely read returned as false.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    returned = true;
  };
  sig.Attach(&s, kA);
  std::thread committer([&] { sig.Commit(nullptr, 1, nullptr, nullptr); });
  while (!entered) std::this_thread::yield();
  std::thread detacher([&] {
    EXPECT_EQ(sig.Detach(&s, kA), 0);
    sawReturned = returned.load();
    detachReturned = true;
  });
  // Give Detach the chance to return too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A fatal assertion here would leave the test with both threads unjoined and the handler still
  // spinning on release.
  EXPECT_FALSE(detachReturned);
  release = true;
  committer.join();
  detacher.join();
  EXPECT_TRUE(sawReturned);
  EXPECT_EQ(sig.Commit(nullptr, 1, nullptr, nullptr), 0);
  EXPECT_EQ(s.calls, 1);
}

}  // namespace
