// The five exports of the module, by their plain names.
#include "formats.h"
#include "zr_record.h"

IZrInterface* CreateInterface(const char* name, const char* url);

extern "C" ZRRECORD_API int ZrRecordInitialize(void*) { return RESULT_OK; }

// The same function as ZrRecordInitialize (one address): neither has
// anything to do.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__APPLE__)
// (copy: the alias takes its target's attributes, as MinGW's nothrow)
extern "C" ZRRECORD_API int ZrRecordInvalidate(void*)
    __attribute__((alias("ZrRecordInitialize"), copy(ZrRecordInitialize)));
#elif defined(__clang__) && !defined(__APPLE__)
extern "C" ZRRECORD_API int ZrRecordInvalidate(void*) __attribute__((alias("ZrRecordInitialize")));
#else
extern "C" ZRRECORD_API int ZrRecordInvalidate(void* unused) { return ZrRecordInitialize(unused); }
#endif

extern "C" ZRRECORD_API int ZrRecordGetAPI(ZrRecordAPI* table) {
  if (!table) return RESULT_INVALID_ARG;
  table->initialize = &ZrRecordInitialize;
  table->invalidate = &ZrRecordInitialize;
  table->getInterface = &ZrRecordGetInterface;
  return RESULT_OK;
}

extern "C" ZRRECORD_API IZrInterface* ZrRecordGetInterface(const char* name, const char* url) {
  return CreateInterface(name, url);
}

extern "C" ZRRECORD_API int ZrRecordGetFileDesc(CZrFileDescList* list) {
  ZrDescribeFiles(list);
  return RESULT_OK;
}
