// The live time line on simulated sources: a camera sends 25 pictures and
// 50 audio packets a second, and the network, the demuxer and the machine's
// wall clock do to their arrival what they do in the field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <vector>

#include "media_input_clock.h"

using zrtool::LiveClock;

namespace {

const int64_t kSteadyBase = 5000;                 // the steady clock when the camera starts
const int64_t kWallBase = 1798700000000 - 5000;   // the wall clock is steady + this, before any step

struct Source {
  const char* name;
  int64_t lengthMs = 20000;
  int64_t backlogMs = 0;      // what is sent before this arrives at once then (recognition)
  int64_t jitterMs = 0;       // arrival delay beyond 5 ms, up to this
  int64_t stepAtMs = -1;      // the wall clock steps by stepMs at this time (send time)
  int64_t stepMs = 0;
  int64_t jumpAtMs = -1;      // the camera's own times jump by jumpMs from here
  int64_t jumpMs = 0;
  double drift = 0;           // the camera's clock runs fast by this share
  int64_t stallAtMs = -1;     // nothing arrives for stallMs; the backlog then comes 5x fast
  int64_t stallMs = 0;
  // What must hold.
  int64_t spacingSlackMs = 0;   // stamp spacing against media spacing, per video packet
  int64_t wallSlackMs = 40;     // stamp against the wall time of sending (outside steps)
  int anchors = 1;
};

struct Sent {
  int64_t t;        // send time, ms from the camera's start
  int stream;       // 0 video, 1 audio
  int64_t media;
  int64_t arrival;  // steady ms
};

struct Stamped {
  Sent s;
  int64_t stamp;
};

std::vector<Stamped> Simulate(const Source& src, LiveClock& clock) {
  std::vector<Sent> sent;
  srand(7);
  for (int64_t t = 0; t < src.lengthMs; t += 20) {
    for (int stream : {1, 0}) {
      if (stream == 0 && t % 40 != 0) continue;
      Sent s{t, stream, 0, 0};
      s.media = (int64_t)((double)t * (1.0 + src.drift)) + 90000;
      if (src.jumpAtMs >= 0 && t >= src.jumpAtMs) s.media += src.jumpMs;
      s.arrival = kSteadyBase + t + 5 + (src.jitterMs ? rand() % (src.jitterMs + 1) : 0);
      if (t < src.backlogMs) s.arrival = kSteadyBase + src.backlogMs + 5;
      if (src.stallAtMs >= 0 && t >= src.stallAtMs && t < src.stallAtMs + src.stallMs)
        s.arrival = kSteadyBase + src.stallAtMs + src.stallMs + (t - src.stallAtMs) / 5;
      // What is sent arrives in order (one connection, a queue behind a stall).
      if (!sent.empty() && s.arrival < sent.back().arrival) s.arrival = sent.back().arrival;
      sent.push_back(s);
    }
  }
  std::vector<Stamped> out;
  std::deque<Sent> held;
  for (const Sent& s : sent) {
    int64_t wall = kWallBase + s.arrival;
    if (src.stepAtMs >= 0 && s.arrival >= kSteadyBase + src.stepAtMs) wall += src.stepMs;
    clock.Feed(s.stream, s.media, s.arrival, wall);
    held.push_back(s);
    if (!clock.Settled()) continue;
    for (const Sent& h : held) out.push_back(Stamped{h, clock.Stamp(h.media)});
    held.clear();
  }
  return out;
}

TEST(LiveClock, StampsFollowTheSourcesClock) {
  const Source sources[] = {
      {"steady", 20000, 0, 0, -1, 0, -1, 0, 0, -1, 0, 0, 40, 1},
      {"jitter of 30 ms", 20000, 0, 30, -1, 0, -1, 0, 0, -1, 0, 0, 40, 1},
      {"2.5 s held while recognised", 20000, 2500, 10, -1, 0, -1, 0, 0, -1, 0, 0, 40, 1},
      {"wall clock 60 s back", 30000, 1500, 10, 5000, -60000, -1, 0, 0, -1, 0, 1, 40, 1},
      {"wall clock 1 h forward", 30000, 1500, 10, 5000, 3600000, -1, 0, 0, -1, 0, 1, 40, 1},
      {"camera restarted 10 s on", 20000, 0, 10, -1, 0, 8000, 10000, 0, -1, 0, 0, 40, 2},
      {"camera times wrapped", 20000, 0, 10, -1, 0, 8000, -90000, 0, -1, 0, 0, 40, 2},
      {"camera clock 0.3% fast", 120000, 0, 10, -1, 0, -1, 0, 0.003, -1, 0, 1, 60, 1},
      {"12 s stall, backlog at 5x", 30000, 0, 10, -1, 0, -1, 0, 0, 5000, 12000, 0, 40, 1},
  };
  for (const Source& src : sources) {
    SCOPED_TRACE(src.name);
    LiveClock clock;
    std::vector<Stamped> out = Simulate(src, clock);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(clock.anchors(), src.anchors);
    const Stamped* last = nullptr;
    int64_t worstSpacing = 0, worstWall = 0;
    for (const Stamped& p : out) {
      const bool stepped = src.stepAtMs >= 0 && p.s.t >= src.stepAtMs;
      if (!stepped && src.stallAtMs < 0) {
        // Where the wall clock was not stepped, stamps tell when the camera
        // sent (the stall's backlog is checked by its spacing alone).
        int64_t off = p.stamp - (kWallBase + kSteadyBase + p.s.t);
        worstWall = std::max(worstWall, std::abs(off));
      }
      if (p.s.stream != 0) continue;
      if (last && !(src.jumpAtMs >= 0 && last->s.t < src.jumpAtMs && p.s.t >= src.jumpAtMs)) {
        int64_t d = (p.stamp - last->stamp) - (p.s.media - last->s.media);
        worstSpacing = std::max(worstSpacing, std::abs(d));
      }
      last = &p;
    }
    EXPECT_LE(worstSpacing, src.spacingSlackMs);
    EXPECT_LE(worstWall, src.wallSlackMs);
  }
}

// Over a long stretch after a wall-clock step the stamps move toward the
// new wall clock by no more than the slew allows.
TEST(LiveClock, StepIsFollowedByAtMostTheSlew) {
  Source src{"wall clock 60 s back"};
  src.lengthMs = 60000;
  src.stepAtMs = 2000;
  src.stepMs = -60000;
  LiveClock clock;
  std::vector<Stamped> out = Simulate(src, clock);
  ASSERT_FALSE(out.empty());
  const Stamped& a = out.front();
  const Stamped& b = out.back();
  const int64_t moved = (b.stamp - a.stamp) - (b.s.media - a.s.media);
  EXPECT_LT(moved, 0);  // it is steered toward the new wall clock
  EXPECT_GE(moved, -LiveClock::kSlewMsPerS * 60 - 1);
}

// A new connection starts a new anchor.
TEST(LiveClock, ResetAnchorsAgain) {
  LiveClock clock;
  for (int64_t t = 0; t < 1000; t += 20) clock.Feed(1, t, kSteadyBase + t, kWallBase + kSteadyBase + t);
  ASSERT_TRUE(clock.Settled());
  clock.Reset();
  EXPECT_FALSE(clock.Settled());
  // The new stream's times start anywhere; its stamps are its arrivals.
  for (int64_t t = 0; t < 1000; t += 20) clock.Feed(1, 777 + t, kSteadyBase + 9000 + t, kWallBase + kSteadyBase + 9000 + t);
  ASSERT_TRUE(clock.Settled());
  EXPECT_EQ(clock.anchors(), 2);
  EXPECT_NEAR((double)clock.Stamp(777), (double)(kWallBase + kSteadyBase + 9000), 1.0);
  EXPECT_EQ(clock.SteadyOf(777), kSteadyBase + 9000);
}

}  // namespace
