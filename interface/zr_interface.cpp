/*
 * Supplies the shared base behaviour of streams and file writers: a locked reference count,
 * zero-filled allocation and default answers for operations a derived class does not override. An
 * object starts with one reference, held by its creator. The stream's setup and close calls
 * succeed by default, while its playback operations refuse with RESULT_NOT_SUPPORTED. Subscribers
 * of either kind are kept in that object's own m_signal.
 */
#include "zr_interface.h"

#include <cstdlib>
#include <cstring>
#include <new>

// ---- IZrInterface

IZrInterface::IZrInterface() : m_refs(1) {}
IZrInterface::~IZrInterface() {}

// Derived classes inherit this, so size covers the whole object. Only objects made with new get
// the zero fill; one on the stack does not.
void* IZrInterface::operator new(size_t size) {
  void* p = calloc(1, size);
  // Returning null here would let the constructor run on a null pointer, so failure has to throw.
  if (!p) throw std::bad_alloc();
  return p;
}

void IZrInterface::operator delete(void* p) { free(p); }

// The caller must already hold a reference, or the object may be destroyed before the lock is
// taken.
uint32_t IZrInterface::AddRef() {
  CZrGuard g(m_lock);
  return (uint32_t)++m_refs;
}

uint32_t IZrInterface::Release() {
  CZrGuard g(m_lock);
  return (uint32_t)--m_refs;
}

uint32_t IZrInterface::ReleaseAndDestroy() {
  int32_t n;
  {
    // The guard must end before the delete, since it would otherwise unlock a destroyed mutex. The
    // copy in n decides: with two holders, one release sees 1 and the other 0, so one thread
    // destroys.
    CZrGuard g(m_lock);
    n = --m_refs;
  }
  if (n > 0) return (uint32_t)n;
  // Destroyed after the lock is left, on the thread of the last release.
  delete this;
  return 0;
}

// ---- IZrStream

IZrStream::IZrStream() : m_signal(0), m_state(0) {}
IZrStream::~IZrStream() {}

int IZrStream::SetUrl(const char* text) {
  m_url = text;
  return RESULT_OK;
}

int IZrStream::Open(const CZrUrl* url) {
  // A null url keeps the one stored earlier by SetUrl.
  if (url) m_url = *url;
  return RESULT_OK;
}

int IZrStream::Reserved1() { return RESULT_OK; }
int IZrStream::Reserved2() { return RESULT_OK; }
int IZrStream::Close() { return RESULT_OK; }
int IZrStream::Attach(CZrObject* subscriber, ZrHandler handler) { return m_signal.Attach(subscriber, handler); }
int IZrStream::Detach(CZrObject* subscriber, ZrHandler handler) { return m_signal.Detach(subscriber, handler); }
int IZrStream::Reserved3() { return RESULT_OK; }
int IZrStream::GetMediaDesc(CZrMediaDesc**) { return RESULT_NOT_SUPPORTED; }
int IZrStream::GetKeyFrame(CPacket** out) {
  // Cleared so that a caller ignoring the result finds no stale packet to release.
  if (out) *out = nullptr;
  return RESULT_NOT_SUPPORTED;
}
int IZrStream::Reserved4() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved5() { return RESULT_NOT_SUPPORTED; }
int IZrStream::SetString(const char* text) {
  m_text = text;
  return RESULT_OK;
}
int IZrStream::Reserved6() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved7() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Pause() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Resume() { return RESULT_NOT_SUPPORTED; }
int IZrStream::SetDirection(int32_t) { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved8() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved9() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved10() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved11() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved12() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved13() { return RESULT_NOT_SUPPORTED; }
// The result is unsigned, so the refusal of -10 arrives as 4294967286, not as a negative number.
uint32_t IZrStream::Seek(const CZrTime*) { return (uint32_t)RESULT_NOT_SUPPORTED; }
bool IZrStream::IsPaused() { return false; }
int IZrStream::Reserved14() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved15() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved16() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved17() { return RESULT_NOT_SUPPORTED; }
int IZrStream::GetFrameCount(int64_t*) { return RESULT_NOT_SUPPORTED; }
int IZrStream::SeekFrame(uint32_t) { return RESULT_NOT_SUPPORTED; }
int IZrStream::SeekRatio(float) { return RESULT_NOT_SUPPORTED; }
bool IZrStream::IsIndexed() { return false; }
int IZrStream::LocateFrame(uint32_t) { return RESULT_NOT_SUPPORTED; }
int IZrStream::ReadLocatedFrame(CPacket**) { return RESULT_NOT_SUPPORTED; }
int IZrStream::ReadNextFrame(CPacket**) { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved18() { return RESULT_NOT_SUPPORTED; }
int IZrStream::Reserved19() { return RESULT_NOT_SUPPORTED; }

// ---- IZrStreamFileW

IZrStreamFileW::IZrStreamFileW() : m_waitKeyFrame(1), m_signal(0) {}
IZrStreamFileW::~IZrStreamFileW() {}

// Limits and naming mode are dropped here; a writer that needs them must take them in its
// override.
int IZrStreamFileW::Open(const char* path, uint32_t, uint32_t, uint32_t) {
  m_url = path;
  return RESULT_OK;
}

int IZrStreamFileW::Attach(CZrObject* subscriber, ZrHandler handler) {
  return m_signal.Attach(subscriber, handler);
}
int IZrStreamFileW::Detach(CZrObject* subscriber, ZrHandler handler) {
  return m_signal.Detach(subscriber, handler);
}
int IZrStreamFileW::SetSplit(uint8_t) { return RESULT_OK; }
