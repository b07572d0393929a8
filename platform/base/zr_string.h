// Growable byte string, always terminated by a zero byte.
#pragma once

#include "zr_types.h"

class ZRBASE_API CZrString {
public:
  // (0, 5): empty, with room for a few bytes.
  CZrString(int unused = 0, int reserve = 5);
  CZrString(const char* text);
  CZrString(const CZrString& o);
  CZrString& operator=(const CZrString& o);
  CZrString& operator=(const char* text);
  ~CZrString();

  void Empty();
  // printf-style append; returns the new length.
  int Append(const char* fmt, ...) ZR_PRINTF_FORMAT(2, 3);
  int AppendSTR(const char* text, int count = -1);  // -1: up to the terminator
  int AppendDAT(const void* bytes, int count);
  int AppendChar(char c, int count = 1);
  // Drops the first n bytes.
  void Flush(int n);

  const char* c_str() const { return m_data ? m_data : ""; }
  uint32_t Length() const { return m_length; }

  // Heap copy of text, freed with free(); null for null text.
  static char* Clone(const char* text, int unused = 0);
  // text with its leading blanks (space, tab, CR, LF) skipped; null stays null.
  static const char* TrimL(const char* text);
  // Null or "".
  static bool IsEmpty(const char* text);
  // First / last occurrence of needle in text, or null.
  static const char* Find(const char* needle, const char* text, int unused = 0);
  static const char* ReverseFind(const char* needle, const char* text, int unused = 0);
  // Case-insensitive ASCII comparison; null equals only null.
  static bool EqualNoCase(const char* a, const char* b);
  // Converts text in the system's multi-byte encoding to UTF-8 into out:
  // Windows' ANSI code page; elsewhere the encoding is UTF-8 and it copies.
  static int Multi2UTF8(const char* text, CZrString& out);

  // Read directly by the module: the bytes and their count (no terminator).
  char* m_data;
  uint32_t m_length;

private:
  void Reserve(uint32_t capacity);
  uint32_t m_capacity;
};
