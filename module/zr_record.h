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

// What a format lacks: bits of ZrFormatInfo::lacks.
enum ZrFormatLack {
  ZR_FORMAT_NO_READER = 1 << 0,        // written only: nothing plays it back
  ZR_FORMAT_NO_WRITER = 1 << 1,        // read only
  ZR_FORMAT_NO_SEGMENTS = 1 << 2,      // one file per Open: no limits, no split names
  ZR_FORMAT_NO_DATE = 1 << 3,          // its readers place it on the 2000-01-01 time line
  ZR_FORMAT_NO_JPEG_VIDEO = 1 << 4,    // its writer stores H.264 and H.265 video only
  ZR_FORMAT_PICTURES_ONLY = 1 << 5,    // its writer stores JPEG pictures, nothing else
  ZR_FORMAT_HOLDER_DELETES = 1 << 6,   // Release never destroys the writer: its holder deletes it
};

// One format of the module, as the format table gives it. The texts belong
// to the module and stay valid while it is loaded.
struct ZrFormatInfo {
  const char* name;            // the "format=" value of the factory and reader URLs
  const char* extensions;      // file extensions, lower case, no dot, separated by
                               // blanks; the first is the usual one ("mp4 mov m4v")
  const char* splitExtension;  // what the split rule's segment names end in (".dav"),
                               // "" for a format without segments
  uint32_t lacks;              // ZrFormatLack bits
};

// The module's formats, one row each, as ZrRecordGetInterface gives them
// for the name "IZrFormatTable" and the URL "table://local?format=all&". A
// new object with one reference each time; Release destroys it at zero.
class IZrFormatTable : public IZrInterface {
public:
  virtual uint32_t GetCount() = 0;
  // Row i (from 0), null past the last; valid while the object lives.
  virtual const ZrFormatInfo* GetRow(uint32_t i) = 0;
};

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
// "IZrStreamFileR" with "filer://local?format=dav|avi|mp4&filename=...",
// "IZrFormatTable" with "table://local?format=all&" (the formats above).
ZRRECORD_API IZrInterface* ZrRecordGetInterface(const char* name, const char* url);
// Fills each description's times and media fields; always 0.
ZRRECORD_API int ZrRecordGetFileDesc(CZrFileDescList* list);
}

typedef int (*ZrRecordGetAPIFn)(ZrRecordAPI*);
typedef int (*ZrRecordGetFileDescFn)(CZrFileDescList*);
