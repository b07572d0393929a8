#include "file_desc.h"

#include <cstring>

#include "avi_reader.h"
#include "dav_reader.h"
#include "format_value.h"
#include "mp4_reader.h"

int ZrPlaybackGetFileDesc(CZrFileDescList* list) {
  if (!list) return RESULT_OK;
  // Created at the first description of its format, used for every one of
  // them, destroyed at the end.
  IZrLocalFileR* dav = nullptr;
  IZrLocalFileR* avi = nullptr;
  IZrLocalFileR* mp4 = nullptr;
  for (CZrFileDesc* d = list->GetHead(); d; d = list->GetNext(d)) {
    char format[kZrFormatField];
    if (!ZrTakeFormatValue(d->fileUrl.c_str(), format)) continue;
    if (CZrString::EqualNoCase(format, "dav")) {
      if (!dav) dav = new CZrDavFileR();
      dav->GetFileDesc(d);
    } else if (CZrString::EqualNoCase(format, "avi")) {
      if (!avi) avi = new CZrAVIFileR();
      avi->GetFileDesc(d);
    } else if (CZrString::EqualNoCase(format, "mp4")) {
      if (!mp4) mp4 = new CZrMP4FileR();
      mp4->GetFileDesc(d);
    }
    // Any other format is skipped.
  }
  delete dav;
  delete avi;
  delete mp4;
  return RESULT_OK;
}
