// The interface factory: an interface name and a URL choose the class.
#include <cstring>

#include "dav_file_w.h"
#include "dav_reader.h"
#include "format_value.h"
#include "jpg_file_w.h"
#include "zr_record.h"

namespace {

bool Is(const char* a, const char* b) { return CZrString::EqualNoCase(a, b); }

IZrInterface* NewWriter(const char* format) {
  if (Is(format, "dav")) return new CZrDavFileW();
  if (Is(format, "avi")) return nullptr;  // not built yet
  if (Is(format, "jpg")) return new IZrJPGFileW();
  if (Is(format, "mp4")) return nullptr;  // not built yet
  return nullptr;
}

IZrInterface* NewReader(const char* format) {
  if (Is(format, "dav")) return new CZrDavFileR();
  if (Is(format, "avi")) return nullptr;  // not built yet
  if (Is(format, "mp4")) return nullptr;  // not built yet
  return nullptr;
}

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
  char format[kZrFormatField];
  if (!ZrTakeFormatValue(url, format) || !format[0]) return nullptr;

  if (Is(name, "IZrStreamFileW") && Is(scheme, "filew") && Is(host, "local")) return NewWriter(format);
  if (Is(name, "IZrStreamFileR") && Is(scheme, "filer") && Is(host, "local")) return NewReader(format);
  return nullptr;
}
