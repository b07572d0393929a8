#include "formats.h"

#include "avi_file_w.h"
#include "avi_reader.h"
#include "dav_file_w.h"
#include "dav_reader.h"
#include "describe.h"
#include "jpg_file_w.h"
#include "mp4_file_w.h"
#include "mp4_reader.h"

namespace {

template <class T>
IZrInterface* Writer() {
  return new T();
}

template <class T>
IZrLocalFileR* Reader() {
  return new T();
}

// name, extensions, split segments' extension, what it lacks; writer, reader.
// (A format whose classes a build lacks keeps its row with a null constructor:
// the factory answers null for it, as for an unknown format.)
const ZrFormat kFormats[] = {
    {{"dav", "dav", ".dav", 0}, &Writer<CZrDavFileW>, &Reader<CZrDavFileR>},
    {{"avi", "avi", ".avi", ZR_FORMAT_NO_DATE}, &Writer<CZrAviFileW>, &Reader<CZrAVIFileR>},
    // The MP4 reader reads QuickTime files too.
    {{"mp4", "mp4 mov m4v", ".mp4", ZR_FORMAT_NO_DATE | ZR_FORMAT_NO_JPEG_VIDEO}, &Writer<CZrMP4FileW>,
     &Reader<CZrMP4FileR>},
    {{"jpg", "jpg jpeg", "",
      ZR_FORMAT_NO_READER | ZR_FORMAT_NO_SEGMENTS | ZR_FORMAT_PICTURES_ONLY | ZR_FORMAT_HOLDER_DELETES},
     &Writer<IZrJPGFileW>, nullptr},
};
constexpr size_t kCount = sizeof kFormats / sizeof kFormats[0];

// A read-only view of the rows for hosts.
class CZrFormatTable : public IZrFormatTable {
public:
  uint32_t Release() override { return ReleaseAndDestroy(); }
  const char* GetName() override { return "IZrFormatTable"; }
  const char* GetFormat() override { return "all"; }
  uint32_t GetCount() override { return (uint32_t)kCount; }
  const ZrFormatInfo* GetRow(uint32_t i) override { return i < kCount ? &kFormats[i].info : nullptr; }
};

}  // namespace

const ZrFormat* ZrFormats(size_t* count) {
  if (count) *count = kCount;
  return kFormats;
}

const ZrFormat* ZrFindFormat(const char* format) {
  for (const ZrFormat& f : kFormats)
    if (CZrString::EqualNoCase(format, f.info.name)) return &f;
  return nullptr;
}

int ZrDescribeFiles(CZrFileDescList* list) {
  ZrReaderMaker makers[kCount];
  size_t n = 0;
  for (const ZrFormat& f : kFormats)
    if (f.makeReader) makers[n++] = {f.info.name, f.makeReader};
  return ZrPlaybackDescribe(list, makers, n);
}

IZrInterface* ZrNewFormatTable() { return new CZrFormatTable(); }
