#include "file_desc.h"

#include <cstring>

#include "dav_reader.h"

namespace {

// The text between "format=" and the next "&" into value (at most 15
// characters); false when either is missing or the value is longer.
bool TakeFormat(const char* url, char (&value)[16]) {
  memset(value, 0, sizeof value);
  if (!url) return false;
  const char* key = strstr(url, "format=");
  if (!key) return false;
  const char* begin = key + 7;
  const char* amp = strchr(begin, '&');
  if (!amp) return false;
  size_t n = (size_t)(amp - begin);
  if (n >= sizeof value) return false;
  memcpy(value, begin, n);
  return true;
}

}  // namespace

int ZrPlaybackGetFileDesc(CZrFileDescList* list) {
  if (!list) return RESULT_OK;
  // Created at the first description of its format, used for every one of
  // them, destroyed at the end.
  IZrLocalFileR* dav = nullptr;
  for (CZrFileDesc* d = list->GetHead(); d; d = list->GetNext(d)) {
    char format[16];
    if (!TakeFormat(d->fileUrl.c_str(), format)) continue;
    if (CZrString::EqualNoCase(format, "dav")) {
      if (!dav) dav = new CZrDavFileR();
      dav->GetFileDesc(d);
    }
    // "avi" and "mp4" have no reader yet; any other format is skipped.
  }
  delete dav;
  return RESULT_OK;
}
