/*
 * Keeps a byte buffer that grows on demand, with the length stored separately so the content may
 * hold zero bytes. Appending makes room through Reserve for the new length plus a terminator,
 * writes at m_length, then advances it. Empty and Flush shorten the content but keep the
 * allocation, which the destructor frees. The static helpers take plain C strings; of these,
 * Multi2UTF8 also fills a string object.
 */
#include "zr_string.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(_WIN32)
#  include <windows.h>
#  include <vector>
#endif

CZrString::CZrString(int, int reserve) : m_data(nullptr), m_length(0), m_capacity(0) {
  Reserve(reserve > 0 ? (uint32_t)reserve : 1);
}

CZrString::CZrString(const char* text) : m_data(nullptr), m_length(0), m_capacity(0) {
  // Allocates first, so that m_data is non-null even when text is null and nothing gets appended.
  Reserve(1);
  AppendSTR(text);
}

CZrString::CZrString(const CZrString& o) : m_data(nullptr), m_length(0), m_capacity(0) {
  Reserve(o.m_length + 1);
  AppendDAT(o.m_data, (int)o.m_length);
}

CZrString& CZrString::operator=(const CZrString& o) {
  if (this != &o) {
    Empty();
    AppendDAT(o.m_data, (int)o.m_length);
  }
  return *this;
}

CZrString& CZrString::operator=(const char* text) {
  // Empty zeroes the first byte, so assigning a string its own c_str() would lose the text; the
  // copy is taken before that.
  if (text && m_data && text >= m_data && text <= m_data + m_length) {
    CZrString copy(text);  // text points into this string
    return *this = copy;
  }
  Empty();
  AppendSTR(text);
  return *this;
}

CZrString::~CZrString() { free(m_data); }

// Capacity counts the terminator and doubles from 8: a first request for 20 goes 8, 16, 32. Above
// 0x7FFFFFFF doubling would overflow 32 bits, so the exact request is used. When realloc fails,
// the old buffer stays intact and bad_alloc is thrown.
void CZrString::Reserve(uint32_t capacity) {
  if (capacity <= m_capacity) return;
  uint32_t c = m_capacity ? m_capacity : 8;
  while (c < capacity) c = c > 0x7FFFFFFFu ? capacity : c * 2;
  char* d = static_cast<char*>(realloc(m_data, c));
  if (!d) throw std::bad_alloc();
  if (!m_data) d[0] = 0;
  m_data = d;
  m_capacity = c;
}

void CZrString::Empty() {
  m_length = 0;
  if (m_data) m_data[0] = 0;
}

int CZrString::Append(const char* fmt, ...) {
  if (!fmt) return (int)m_length;
  va_list ap;
  va_start(ap, fmt);
  char small[256];
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n <= 0) return (int)m_length;
  // 255 characters still fit with their terminator; from 256 on, the text is formatted again
  // straight into the buffer, with a fresh va_start because the first pass consumed the arguments.
  if ((size_t)n < sizeof small) return AppendDAT(small, n);
  Reserve(m_length + (uint32_t)n + 1);
  va_start(ap, fmt);
  vsnprintf(m_data + m_length, (size_t)n + 1, fmt, ap);
  va_end(ap);
  m_length += (uint32_t)n;
  return (int)m_length;
}

int CZrString::AppendSTR(const char* text, int count) {
  if (!text) return (int)m_length;
  size_t n = count < 0 ? strlen(text) : strnlen(text, (size_t)count);
  return AppendDAT(text, (int)n);
}

int CZrString::AppendDAT(const void* bytes, int count) {
  if (!bytes || count <= 0) return (int)m_length;
  Reserve(m_length + (uint32_t)count + 1);
  memmove(m_data + m_length, bytes, (size_t)count);
  m_length += (uint32_t)count;
  m_data[m_length] = 0;
  return (int)m_length;
}

int CZrString::AppendChar(char c, int count) {
  if (count <= 0) return (int)m_length;
  Reserve(m_length + (uint32_t)count + 1);
  memset(m_data + m_length, c, (size_t)count);
  m_length += (uint32_t)count;
  m_data[m_length] = 0;
  return (int)m_length;
}

void CZrString::Flush(int n) {
  if (n <= 0) return;
  if ((uint32_t)n >= m_length) {
    Empty();
    return;
  }
  // The extra byte carries the terminator along: Flush(2) on "abcde" moves four bytes, "cde" and
  // its zero.
  memmove(m_data, m_data + n, m_length - (uint32_t)n + 1);
  m_length -= (uint32_t)n;
}

char* CZrString::Clone(const char* text, int) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  char* c = static_cast<char*>(malloc(n + 1));
  if (c) memcpy(c, text, n + 1);
  return c;
}

const char* CZrString::TrimL(const char* text) {
  if (!text) return nullptr;
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
  return text;
}

bool CZrString::IsEmpty(const char* text) { return !text || !*text; }

const char* CZrString::Find(const char* needle, const char* text, int) {
  if (!needle || !text) return nullptr;
  return strstr(text, needle);
}

const char* CZrString::ReverseFind(const char* needle, const char* text, int) {
  if (!needle || !text) return nullptr;
  size_t nl = strlen(needle), tl = strlen(text);
  if (nl > tl) return nullptr;
  // Runs from the last position where needle still fits down to 0, so the first match is the
  // rightmost; an empty needle matches at the terminator.
  for (size_t i = tl - nl + 1; i-- > 0;)
    if (memcmp(text + i, needle, nl) == 0) return text + i;
  return nullptr;
}

bool CZrString::EqualNoCase(const char* a, const char* b) {
  if (!a || !b) return a == b;
  for (;; ++a, ++b) {
    unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
    if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
    if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
    if (x != y) return false;
    // Both bytes are equal here, so one zero means both strings have ended.
    if (!x) return true;
  }
}

int CZrString::Multi2UTF8(const char* text, CZrString& out) {
  out.Empty();
  if (!text) return 0;
#if defined(_WIN32)
  // The system's multi-byte encoding is its ANSI code page: through UTF-16.
  int wide = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (wide > 0) {
    std::vector<wchar_t> w((size_t)wide);
    MultiByteToWideChar(CP_ACP, 0, text, -1, w.data(), wide);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, w.data(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes > 1) {
      std::vector<char> u((size_t)bytes);
      WideCharToMultiByte(CP_UTF8, 0, w.data(), -1, u.data(), bytes, nullptr, nullptr);
      out.AppendSTR(u.data(), bytes - 1);
    }
  }
  return (int)out.m_length;
#else
  out.AppendSTR(text);
  return (int)out.m_length;
#endif
}
