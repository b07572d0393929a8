#include "media_input_clock.h"

#include <cmath>

namespace zrtool {

namespace {

// The stretch of media over which settling looks for the lag to stop
// falling, and how much it may still fall over that stretch once caught up.
const int64_t kCatchUpMediaMs = 200;
const int64_t kCatchUpFallMs = 50;
// The most settling waits: beyond this the clock is anchored with what it
// has seen (a source that sends faster than its times say).
const int64_t kSettleLimitMs = 10000;
// The stretch of the steady clock over which the lowest difference of
// arrival to stamp is taken before the stamps are steered.
const int64_t kSlewStretchMs = 2000;

}  // namespace

void LiveClock::Reset() {
  m_started = false;
  m_settled = false;
  m_streamSeen[0] = m_streamSeen[1] = false;
  m_jumpPending[0] = m_jumpPending[1] = false;
}

bool LiveClock::Feed(int stream, int64_t mediaMs, int64_t steadyMs, int64_t wallMs) {
  const int64_t lag = steadyMs - mediaMs;
  const int s = stream == 0 ? 0 : 1;
  const bool seen = m_streamSeen[s];
  const int64_t before = m_streamMedia[s];
  m_streamSeen[s] = true;
  m_streamMedia[s] = mediaMs;
  if (!m_started) {
    m_started = true;
    m_settled = false;
    m_firstSteady = steadyMs;
    m_firstWall = wallMs;
    m_minLag = lag;
    m_windowMedia = mediaMs;
    m_windowLag = lag;
    m_lastMedia = mediaMs;
    m_lastSteady = steadyMs;
    return false;
  }
  if (!m_settled) {
    if (lag < m_minLag) m_minLag = lag;
    m_lastMedia = mediaMs;
    m_lastSteady = steadyMs;
    if (mediaMs - m_windowMedia >= kCatchUpMediaMs) {
      if (m_windowLag - m_minLag < kCatchUpFallMs) {
        Anchor(steadyMs);
        return true;
      }
      m_windowMedia = mediaMs;
      m_windowLag = m_minLag;
    }
    if (steadyMs - m_firstSteady >= kSettleLimitMs) {
      Anchor(steadyMs);
      return true;
    }
    return false;
  }
  // A jump of a stream's own times: its time line starts again here. The
  // other stream's jump by about as much is the same new start.
  const int64_t jump = mediaMs - before;
  if (seen && (jump > kJumpMs || jump < -kJumpMs)) {
    if (m_jumpPending[s] && jump - m_jump < kJumpMs && m_jump - jump < kJumpMs) {
      m_jumpPending[s] = false;
      return false;
    }
    m_jump = jump;
    m_jumpPending[s] = false;
    m_jumpPending[1 - s] = m_streamSeen[1 - s];
    m_steadyOffset = lag;
    m_wallOffset = m_baseWallOffset = (double)(wallMs - mediaMs);
    m_lastMedia = mediaMs;
    m_slewSteady = m_lastSteady = steadyMs;
    m_haveError = false;
    m_pending = 0;
    m_stretch = 0;
    ++m_anchors;
    return true;
  }
  if (mediaMs > m_lastMedia) m_lastMedia = mediaMs;
  // Steering: the lowest lateness of arrival over a stretch is the delay of
  // the path without its jitter; beyond the tolerance the stamps move toward
  // it by at most kSlewMsPerS.
  const double error = (double)wallMs - ((double)mediaMs + m_wallOffset);
  if (!m_haveError || error < m_minError) m_minError = error;
  m_haveError = true;
  if (steadyMs - m_slewSteady >= kSlewStretchMs) {
    // Over the last few stretches: arrivals that are all late for a while
    // (a backlog after a stall) are no reason to move.
    m_stretchError[m_stretch % kStretches] = m_minError;
    ++m_stretch;
    double lowest = m_minError;
    for (int i = 0; i < kStretches && i < m_stretch; ++i)
      if (m_stretchError[i] < lowest) lowest = m_stretchError[i];
    m_pending = std::fabs(lowest) > kToleranceMs ? lowest : 0;
    m_haveError = false;
    m_slewSteady = steadyMs;
  }
  const int64_t dt = steadyMs > m_lastSteady ? steadyMs - m_lastSteady : 0;
  m_lastSteady = steadyMs;
  const double most = kSlewMsPerS * (double)dt / 1000.0;
  double step = m_pending;
  if (step > most) step = most;
  if (step < -most) step = -most;
  m_wallOffset += step;
  m_pending -= step;
  return false;
}

void LiveClock::Settle() {
  if (m_started && !m_settled) Anchor(m_lastSteady);
}

void LiveClock::Anchor(int64_t steadyMs) {
  // The wall clock of the reads is taken from the steady clock since the
  // first one, so that a step of the wall clock while settling moves nothing.
  m_steadyOffset = m_minLag;
  m_wallOffset = m_baseWallOffset = (double)(m_firstWall - m_firstSteady + m_minLag);
  m_settled = true;
  m_slewSteady = m_lastSteady = steadyMs;
  m_haveError = false;
  m_pending = 0;
  m_stretch = 0;
  ++m_anchors;
}

int64_t LiveClock::Stamp(int64_t mediaMs) const { return (int64_t)std::llround((double)mediaMs + m_wallOffset); }

int64_t LiveClock::SteadyOf(int64_t mediaMs) const { return mediaMs + m_steadyOffset; }

}  // namespace zrtool
