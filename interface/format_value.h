// The format value of a factory or reader URL.
#pragma once

#include <cstring>

// Held in a 16-byte field, so a value of 16 or more characters matches no format.
constexpr size_t kZrFormatField = 16;

// The text between the first "format=" and the next "&" into field (zero-filled);
// false when either is missing or the value does not fit.
inline bool ZrTakeFormatValue(const char* url, char (&field)[kZrFormatField]) {
  memset(field, 0, sizeof field);
  if (!url) return false;
  const char* key = strstr(url, "format=");
  if (!key) return false;
  const char* value = key + 7;
  const char* amp = strchr(value, '&');
  if (!amp) return false;
  size_t n = (size_t)(amp - value);
  if (n >= kZrFormatField) return false;
  memcpy(field, value, n);
  return true;
}
