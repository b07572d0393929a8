// Arbitrary bytes as an MP4 file: the box tree, the sample tables, track
// inspection, every read in both directions, seeks and the description must
// end, stay inside their buffers and allocate no more than the file holds.
// The file is read from memory and the reader is driven without its thread.
#include <cstdio>
#include <string>

#include "mp4_reader.h"
#include "fuzz_reader.h"
#include "zr_print.h"

namespace {

class FuzzReader : public ZrFuzzReader<CZrMP4FileR> {
public:
  bool OpenMemory(const uint8_t* data, size_t size) {
    ParseUrl("filer://local?format=mp4&filename=/nonexistent/zr_mp4_fuzz.mp4");
    CloseFile();
    ResetMembers();
    int why = 0;
    mp4File = MP4ReadMemory(data, size, &why);
    return mp4File != MP4_INVALID_FILE_HANDLE;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader's account of each track is of no use here.
  static const bool quiet = (ZrSetPrintSink([](void*, const char*) {}, nullptr), true);
  (void)quiet;
  FuzzReader* r = new FuzzReader();
  if (r->OpenMemory(data, size)) {
    CZrFileDesc desc;
    r->ReadFileDesc(&desc);
    if (r->BuildIndex() == RESULT_OK) {
      r->MarkIndexed();
      r->Drain(2000);
      // Seeks at times taken from the input, then both directions.
      CZrTime t = CZrMP4FileR::TimeBase();
      t.Add((int64_t)(ZrFuzzWord(data, size, size / 2) % 20000000));
      r->Seek(&t);
      r->Drain(50);
      r->SetDirection(-1);
      r->Seek(&t);
      r->Drain(50);
      r->SetDirection(1);
      r->Drain(50);
      r->Seek(nullptr);
      r->Drain(20);
    }
  }
  r->CloseFile();
  r->Release();
  return 0;
}
