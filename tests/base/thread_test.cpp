// Message thread: stop semantics, the quit message, the message queue, leftover
// messages, restarts and a stop from the thread's own body.
#include "zr_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class TestThread : public CZrThread {
public:
  explicit TestThread(std::function<void(TestThread&)> body)
      : CZrThread(nullptr, 0, 30), m_body(std::move(body)) {}
  ~TestThread() override { ThreadStop(); }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_events;
  }
  void Note(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_events.push_back(e);
  }

protected:
  void OnThreadStart() override { Note("start"); }
  void OnThreadRun() override { m_body(*this); }
  void OnThreadStop() override { Note("stop"); }
  void OnThreadClose() override { Note("close"); }
  void OnMessageCancel(CZrMessageT& m) override { Note("cancel " + std::to_string(m.id)); }

private:
  std::function<void(TestThread&)> m_body;
  std::mutex m_mu;
  std::vector<std::string> m_events;
};

using Events = std::vector<std::string>;

// The reader's loop: poll, stop on the quit message.
void PollingLoop(TestThread& t) {
  CZrMessageT m;
  while (t.IsRunning()) {
    if (t.GetMessage(m, 5)) {
      if (m.id == ZR_MSG_QUIT) break;
      t.Note("msg " + std::to_string(m.id));
    }
  }
}

TEST(ZrThread, StopReturnsAfterTheBodyHasReturned) {
  std::atomic<bool> bodyDone{false};
  TestThread t([&](TestThread& self) {
    PollingLoop(self);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow tail
    bodyDone = true;
  });
  ASSERT_EQ(t.ThreadStart(), 0);
  EXPECT_TRUE(t.IsRunning());
  EXPECT_EQ(t.ThreadStart(), -1);  // already running
  EXPECT_EQ(t.ThreadStop(), 0);
  EXPECT_TRUE(bodyDone);
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.Events(), (Events{"start", "stop", "close"}));
  EXPECT_EQ(t.ThreadStop(), 0);  // nothing more to stop
  EXPECT_EQ(t.Events().size(), 3u);
}

TEST(ZrThread, IsRunningTurnsFalseWhenToldToStop) {
  // A body that never reads its queue ends only through IsRunning; what it
  // left queued is cancelled, the stop's own quit message excepted.
  std::atomic<bool> inBody{false};
  TestThread t([&](TestThread& self) {
    inBody = true;
    while (self.IsRunning()) std::this_thread::yield();
  });
  ASSERT_EQ(t.ThreadStart(), 0);
  while (!inBody) std::this_thread::yield();
  ASSERT_EQ(t.PostMessage(10), 0);
  ASSERT_EQ(t.PostMessage(11), 0);
  EXPECT_EQ(t.ThreadStop(), 0);
  EXPECT_EQ(t.Events(), (Events{"start", "stop", "cancel 10", "cancel 11", "close"}));
}

TEST(ZrThread, MessageOneEndsTheLoop) {
  TestThread t([](TestThread& self) {
    CZrMessageT m;
    for (;;) {
      if (!self.GetMessage(m, -1)) continue;
      if (m.id == ZR_MSG_QUIT) break;
      self.Note("msg " + std::to_string(m.id));
    }
  });
  ASSERT_EQ(t.ThreadStart(), 0);
  t.PostMessage(5);
  t.PostMessage(6);
  t.PostMessage(ZR_MSG_QUIT);
  t.PostMessage(7);  // behind the quit: never read, cancelled at the stop
  while (t.IsRunning()) std::this_thread::yield();  // the body returned by itself
  EXPECT_EQ(t.Events(), (Events{"start", "msg 5", "msg 6", "stop"}));
  EXPECT_EQ(t.ThreadStop(), 0);
  EXPECT_EQ(t.Events(), (Events{"start", "msg 5", "msg 6", "stop", "cancel 7", "close"}));
}

TEST(ZrThread, GetMessageTimeouts) {
  TestThread t([](TestThread&) {});  // never started: the queue is used directly
  CZrMessageT m;
  EXPECT_FALSE(t.GetMessage(m, 0));
  EXPECT_FALSE(t.GetMessage(m, 5));
  int a = 0, b = 0;
  ASSERT_EQ(t.PostMessage(3, &a, &b), 0);
  ASSERT_EQ(t.PostMessage(4), 0);
  ASSERT_TRUE(t.GetMessage(m, 0));
  EXPECT_EQ(m.id, 3u);
  EXPECT_EQ(m.param1, &a);
  EXPECT_EQ(m.param2, &b);
  ASSERT_TRUE(t.GetMessage(m, 5));
  EXPECT_EQ(m.id, 4u);
  EXPECT_EQ(m.param1, nullptr);
  EXPECT_FALSE(t.GetMessage(m, 0));

  // A waiting GetMessage is woken by a message from another thread.
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    t.PostMessage(9);
  });
  ASSERT_TRUE(t.GetMessage(m, -1));
  EXPECT_EQ(m.id, 9u);
  poster.join();
}

TEST(ZrThread, StartsAgainAfterAStop) {
  TestThread t(PollingLoop);
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(t.ThreadStart(), 0) << run;
    ASSERT_EQ(t.PostMessage(20 + run), 0);
    EXPECT_EQ(t.ThreadStop(), 0);
  }
  // Each message was either read by its run or cancelled by its stop.
  Events e = t.Events();
  int starts = 0, closes = 0;
  for (int run = 0; run < 3; ++run) {
    const std::string id = std::to_string(20 + run);
    int seen = 0;
    for (const std::string& s : e) seen += (s == "msg " + id) + (s == "cancel " + id);
    EXPECT_EQ(seen, 1) << id;
  }
  for (const std::string& s : e) {
    starts += s == "start";
    closes += s == "close";
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(closes, 3);
  EXPECT_EQ(e.back(), "close");
}

TEST(ZrThread, StopFromTheBodyDoesNotWaitForItself) {
  std::atomic<int> runs{0};
  std::atomic<bool> runningAfterStop{true}, firstDone{false};
  TestThread t([&](TestThread& self) {
    ++runs;
    EXPECT_EQ(self.ThreadStop(), 0);
    EXPECT_EQ(self.ThreadStart(), -1);
    runningAfterStop = self.IsRunning();
    firstDone = true;
  });
  ASSERT_EQ(t.ThreadStart(), 0);
  while (!firstDone) std::this_thread::yield();
  EXPECT_FALSE(runningAfterStop);
  // The run is finished (joined, closed) by the next start.
  ASSERT_EQ(t.ThreadStart(), 0);
  EXPECT_EQ(t.ThreadStop(), 0);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(t.Events(), (Events{"start", "stop", "close", "start", "stop", "close"}));
}

TEST(ZrThread, StopWithoutStartIsHarmless) {
  TestThread t(PollingLoop);
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.ThreadStop(), 0);
  EXPECT_TRUE(t.Events().empty());
}

}  // namespace
