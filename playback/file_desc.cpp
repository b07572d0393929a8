#include "file_desc.h"

#include <cstring>

#include "dav_reader.h"
#include "format_value.h"

int ZrPlaybackGetFileDesc(CZrFileDescList* list) {
  if (!list) return RESULT_OK;
  // Created at the first description of its format, used for every one of
  // them, destroyed at the end.
  IZrLocalFileR* dav = nullptr;
  for (CZrFileDesc* d = list->GetHead(); d; d = list->GetNext(d)) {
    char format[kZrFormatField];
    if (!ZrTakeFormatValue(d->fileUrl.c_str(), format)) continue;
    if (CZrString::EqualNoCase(format, "dav")) {
      if (!dav) dav = new CZrDavFileR();
      dav->GetFileDesc(d);
    }
    // "avi" and "mp4" have no reader yet; any other format is skipped.
  }
  delete dav;
  return RESULT_OK;
}
