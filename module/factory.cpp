// The interface factory: an interface name and a URL choose the class.
#include <cstring>

#include "avi_file_w.h"
#include "avi_reader.h"
#include "dav_file_w.h"
#include "dav_reader.h"
#include "format_value.h"
#include "jpg_file_w.h"
#include "mp4_file_w.h"
#include "mp4_reader.h"
#include "zr_record.h"

namespace {

bool Is(const char* a, const char* b) { return CZrString::EqualNoCase(a, b); }

template <class T>
IZrInterface* Make() {
  return new T();
}

// One row per class the factory builds. Rows are tried in order; a format
// whose class is not built here has a row with no constructor, and answers
// null like an unknown format.
struct FactoryRow {
  const char* name;    // interface name
  const char* scheme;  // URL scheme; the host is always "local"
  const char* format;  // the "format=" value
  IZrInterface* (*make)();
};

constexpr FactoryRow kRows[] = {
    {"IZrStreamFileW", "filew", "dav", &Make<CZrDavFileW>},
    {"IZrStreamFileW", "filew", "avi", &Make<CZrAviFileW>},
    {"IZrStreamFileW", "filew", "jpg", &Make<IZrJPGFileW>},
    {"IZrStreamFileW", "filew", "mp4", &Make<CZrMP4FileW>},
    {"IZrStreamFileR", "filer", "dav", &Make<CZrDavFileR>},
    {"IZrStreamFileR", "filer", "avi", &Make<CZrAVIFileR>},
    {"IZrStreamFileR", "filer", "mp4", &Make<CZrMP4FileR>},
};

}  // namespace

// Every refusal is a null result. Allocation failure propagates as the
// standard out-of-memory exception.
IZrInterface* CreateInterface(const char* name, const char* url) {
  if (CZrString::IsEmpty(name) || CZrString::IsEmpty(url)) return nullptr;
  CZrUrl parsed(url);
  // Scheme, host and a query are required.
  const char* scheme = parsed.GetScheme();
  const char* host = parsed.GetHost();
  if (!scheme || !host || !parsed.GetQuery()) return nullptr;
  if (!Is(host, "local")) return nullptr;
  char format[kZrFormatField];
  if (!ZrTakeFormatValue(url, format) || !format[0]) return nullptr;

  for (const FactoryRow& row : kRows) {
    if (Is(name, row.name) && Is(scheme, row.scheme) && Is(format, row.format))
      return row.make ? row.make() : nullptr;
  }
  return nullptr;
}
