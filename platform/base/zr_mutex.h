// Recursive mutex and its scope guard.
#pragma once

#include "zr_types.h"

class ZRBASE_API CZrMutex {
public:
  CZrMutex();
  ~CZrMutex();
  CZrMutex(const CZrMutex&) = delete;
  CZrMutex& operator=(const CZrMutex&) = delete;

  // Waits up to timeoutMs milliseconds (-1: forever). True when taken.
  bool Enter(int timeoutMs = -1);
  void Leave();

private:
  void* m_impl;
};

class CZrGuard {
public:
  explicit CZrGuard(CZrMutex& m) : m_mutex(m) { m_mutex.Enter(-1); }
  ~CZrGuard() { m_mutex.Leave(); }
  CZrGuard(const CZrGuard&) = delete;
  CZrGuard& operator=(const CZrGuard&) = delete;

private:
  CZrMutex& m_mutex;
};
