// The interface factory: an interface name and a URL choose the class, from
// the module's table of formats.
#include <cstring>

#include "format_value.h"
#include "formats.h"
#include "zr_record.h"

namespace {

bool Is(const char* a, const char* b) { return CZrString::EqualNoCase(a, b); }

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

  if (Is(name, "IZrStreamFileW") && Is(scheme, "filew")) {
    const ZrFormat* f = ZrFindFormat(format);
    IZrInterface* w = f && f->makeWriter ? f->makeWriter() : nullptr;
    if (w) static_cast<IZrStreamFileW*>(w)->SetFactoryUrl(url);
    return w;
  }
  if (Is(name, "IZrStreamFileR") && Is(scheme, "filer")) {
    const ZrFormat* f = ZrFindFormat(format);
    return f && f->makeReader ? f->makeReader() : nullptr;
  }
  if (Is(name, "IZrFormatTable") && Is(scheme, "table") && Is(format, "all")) return ZrNewFormatTable();
  return nullptr;
}
