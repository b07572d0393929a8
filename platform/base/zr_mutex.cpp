/*
 * Keeps a standard recursive timed mutex behind an untyped pointer; the owning thread may enter
 * again, and each successful Enter needs its own Leave.
 */
#include "zr_mutex.h"

#include <chrono>
#include <mutex>

namespace {
std::recursive_timed_mutex* Impl(void* p) { return static_cast<std::recursive_timed_mutex*>(p); }
}  // namespace

CZrMutex::CZrMutex() : m_impl(new std::recursive_timed_mutex) {}
CZrMutex::~CZrMutex() { delete Impl(m_impl); }

bool CZrMutex::Enter(int timeoutMs) {
  if (timeoutMs < 0) {
    Impl(m_impl)->lock();
    return true;
  }
  return Impl(m_impl)->try_lock_for(std::chrono::milliseconds(timeoutMs));
}

void CZrMutex::Leave() { Impl(m_impl)->unlock(); }
