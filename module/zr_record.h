// The module's exports. A host loads libZrRecord.so and calls these by name,
// or through the table that ZrRecordGetAPI fills.
#pragma once

#include "zr_interface.h"

class CZrFileDescList;

#if defined(_WIN32)
// Exported by the module's own build, imported by hosts that link ZrRecord.dll.
#  if defined(ZRRECORD_BUILD)
#    define ZRRECORD_API __declspec(dllexport)
#  else
#    define ZRRECORD_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define ZRRECORD_API __attribute__((visibility("default")))
#else
#  define ZRRECORD_API
#endif

typedef int (*ZrRecordInitFn)(void*);
typedef IZrInterface* (*ZrRecordGetInterfaceFn)(const char* name, const char* url);

// Filled by ZrRecordGetAPI; the third entry is the caller's and is left as it is.
struct ZrRecordAPI {
  ZrRecordInitFn initialize;
  ZrRecordInitFn invalidate;
  void* reserved;
  ZrRecordGetInterfaceFn getInterface;
};

extern "C" {
ZRRECORD_API int ZrRecordGetAPI(ZrRecordAPI* table);
ZRRECORD_API int ZrRecordInitialize(void* unused);
ZRRECORD_API int ZrRecordInvalidate(void* unused);
// A new object (its IZrInterface part) with one reference, or null. Names:
// "IZrStreamFileW" with "filew://local?format=dav|avi|jpg|mp4&...", and
// "IZrStreamFileR" with "filer://local?format=dav|avi|mp4&filename=...".
ZRRECORD_API IZrInterface* ZrRecordGetInterface(const char* name, const char* url);
// Fills each description's times and media fields; always 0.
ZRRECORD_API int ZrRecordGetFileDesc(CZrFileDescList* list);
}

typedef int (*ZrRecordGetAPIFn)(ZrRecordAPI*);
typedef int (*ZrRecordGetFileDescFn)(CZrFileDescList*);
