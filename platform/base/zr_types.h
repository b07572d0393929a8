// Basic types shared by every library of the product.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#  if defined(ZRBASE_BUILD)
#    define ZRBASE_API __declspec(dllexport)
#  else
#    define ZRBASE_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define ZRBASE_API __attribute__((visibility("default")))
#else
#  define ZRBASE_API
#endif

// printf-style argument checking where the compiler offers it (MinGW's C++
// runtime uses its own C99 printf family, whose checks are gnu_printf's).
#if defined(__MINGW32__)
#  define ZR_PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#elif defined(__GNUC__) || defined(__clang__)
#  define ZR_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#  define ZR_PRINTF_FORMAT(fmt, first)
#endif

// Packed 32-bit local date-time, from the low bit: second 6 bits, minute 6,
// hour 5, day 5, month 4 (1-12), year minus 2000 6 bits (2000-2063).
typedef uint32_t ZRTIME;

inline constexpr ZRTIME ZrPackTime(unsigned year, unsigned month, unsigned day,
                                   unsigned hour, unsigned minute, unsigned second) {
  return ((ZRTIME)((year - 2000u) & 0x3F) << 26) | ((ZRTIME)(month & 0x0F) << 22) |
         ((ZRTIME)(day & 0x1F) << 17) | ((ZRTIME)(hour & 0x1F) << 12) |
         ((ZRTIME)(minute & 0x3F) << 6) | (ZRTIME)(second & 0x3F);
}
inline constexpr unsigned ZrTimeSecond(ZRTIME t) { return t & 0x3F; }
inline constexpr unsigned ZrTimeMinute(ZRTIME t) { return (t >> 6) & 0x3F; }
inline constexpr unsigned ZrTimeHour(ZRTIME t) { return (t >> 12) & 0x1F; }
inline constexpr unsigned ZrTimeDay(ZRTIME t) { return (t >> 17) & 0x1F; }
inline constexpr unsigned ZrTimeMonth(ZRTIME t) { return (t >> 22) & 0x0F; }
inline constexpr unsigned ZrTimeYear(ZRTIME t) { return 2000u + ((t >> 26) & 0x3F); }

// Root of every object of the product and of every subscriber of a signal.
class ZRBASE_API CZrObject {
public:
  virtual ~CZrObject();
};

// A signal handler: a member function of the subscriber. A subscriber class
// passes its own member with ZR_HANDLER(Class::Member).
typedef int (CZrObject::*ZrHandler)(CZrObject* sender, uint32_t id, void* param1, void* param2);
#define ZR_HANDLER(member) static_cast<ZrHandler>(&member)
