// The time line of a live source. Its packets are stamped with the stream's
// own presentation times, placed on the wall clock (UTC) once, when the
// stream is joined, and then only steered toward it slowly: a step of the
// wall clock (a manual set, an NTP correction) or a late arrival never
// changes the spacing of the stamps by more than a few milliseconds per
// second, and a burst of packets that were held back comes out with the
// times at which they were sent.
//
// The clock is fed every packet in the order it is read, with the time it
// was read on the steady clock and on the wall clock. Until the reads have
// caught up with the source (the packets that libavformat kept while it
// recognised the stream come out at once, much faster than their media
// time), the clock is settling and its stamps are not yet known: the caller
// holds those packets and stamps them once it has settled.
#pragma once

#include <cstdint>

namespace zrtool {

class LiveClock {
public:
  // The most a stamp moves toward the wall clock per second of the steady
  // clock, and the difference to it that is left alone (arrival delay).
  static const int kSlewMsPerS = 4;
  static const int kToleranceMs = 40;
  // A jump of the stream's own times that starts its time line again (a
  // wrap, a restarted source): the clock is anchored to the wall clock anew.
  static const int kJumpMs = 3000;

  // Takes a packet of stream (0 video, 1 audio) with media time mediaMs
  // (milliseconds on the source's clock), read at steadyMs and wallMs (UTC
  // epoch milliseconds). Answers true when the clock was anchored by it (the
  // first anchor, a jump of that stream's times).
  bool Feed(int stream, int64_t mediaMs, int64_t steadyMs, int64_t wallMs);

  // Whether the reads have caught up with the source, so that Stamp answers.
  bool Settled() const { return m_settled; }
  // Ends the settling at once (the caller holds too much already).
  void Settle();

  // The stamp (UTC epoch milliseconds) of media time mediaMs, once settled.
  int64_t Stamp(int64_t mediaMs) const;
  // When media time mediaMs arrived, on the steady clock, once settled.
  int64_t SteadyOf(int64_t mediaMs) const;

  // Forgets the stream (a new connection): the next packet starts settling.
  void Reset();

  // Times the clock was anchored, and the current difference of its stamps
  // to the wall clock's arrival times (positive: stamps are earlier).
  int anchors() const { return m_anchors; }
  double correctionMs() const { return m_wallOffset - m_baseWallOffset; }

private:
  void Anchor(int64_t steadyMs);

  bool m_started = false;
  bool m_settled = false;
  int m_anchors = 0;
  // Settling: the first read, and the lowest (read time - media time) seen.
  int64_t m_firstSteady = 0, m_firstWall = 0;
  int64_t m_minLag = 0;
  int64_t m_lastMedia = 0;    // the latest media time fed
  int64_t m_streamMedia[2] = {0, 0};  // each stream's latest, once it has one
  bool m_streamSeen[2] = {false, false};
  // The last jump, and whether the other stream has yet to make it.
  int64_t m_jump = 0;
  bool m_jumpPending[2] = {false, false};
  // Caught up: (read time - media time) over the last stretch of media did
  // not fall, as it does while held packets come out at once.
  int64_t m_windowMedia = 0;  // media time at the start of the stretch
  int64_t m_windowLag = 0;    // lowest lag at its start
  // Settled: steady = media + m_steadyOffset; stamp = media + m_wallOffset.
  int64_t m_steadyOffset = 0;
  double m_wallOffset = 0;
  double m_baseWallOffset = 0;
  // Steering: the lowest difference of arrival to stamp over the current
  // stretch of the steady clock, and the correction still to make.
  int64_t m_slewSteady = 0;
  int64_t m_lastSteady = 0;
  double m_minError = 0;
  bool m_haveError = false;
  double m_pending = 0;
  static const int kStretches = 3;
  double m_stretchError[kStretches] = {0, 0, 0};
  int m_stretch = 0;  // stretches since the anchor
};

}  // namespace zrtool
