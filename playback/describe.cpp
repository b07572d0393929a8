/*
 * Walks the descriptions with a reader slot per table entry, slot i belonging to makers[i].
 */
#include "describe.h"

#include <vector>

#include "format_value.h"

int ZrPlaybackDescribe(CZrFileDescList* list, const ZrReaderMaker* makers, size_t count) {
  if (!list || !list->GetHead()) return RESULT_OK;
  std::vector<IZrLocalFileR*> readers(count, nullptr);
  for (CZrFileDesc* d = list->GetHead(); d; d = list->GetNext(d)) {
    char format[kZrFormatField];
    if (!ZrTakeFormatValue(d->fileUrl.c_str(), format)) continue;
    for (size_t i = 0; i < count; ++i) {
      // An entry without a maker is passed over, so a later one of the same format can match.
      if (!makers[i].make || !CZrString::EqualNoCase(format, makers[i].format)) continue;
      if (!readers[i]) readers[i] = makers[i].make();
      readers[i]->GetFileDesc(d);
      break;
    }
    // Any other format is skipped.
  }
  // Unused slots are still null, which delete ignores.
  for (IZrLocalFileR* r : readers) delete r;
  return RESULT_OK;
}
