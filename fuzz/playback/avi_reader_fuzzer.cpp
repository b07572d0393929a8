// Arbitrary bytes as an AVI file: the header walk, the RIFF chunks, the
// index, the chunk heads of a file without one, chunk reading forward and
// backward, seeks and the description must end, stay inside their buffers
// and allocate no more than the file holds. The reader is driven without its
// thread, on a file in memory-backed storage.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "avi_reader.h"
#include "fuzz_reader.h"

namespace {

class FuzzReader : public ZrFuzzReader<CZrAVIFileR> {
public:
  // Backward play as the playback loop steps it: one index record back per
  // video frame.
  void Backward(int limit) {
    for (int i = 0; i < limit; ++i) {
      CZrGuard g(m_readerLock);
      CPacket* p = ReadFrame();
      if (!p) break;
      const int records = m_index.GetCount();
      if (p->FrameIsVideo() && records > 0) {
        if (m_indexPos > 0) {
          --m_indexPos;
          m_readPos = m_index.At(m_indexPos)->offset;
        } else if (m_indexPos == 0) {
          m_startReached = 1;
          m_indexPos = -1;
        }
      }
      p->Release();
    }
  }
};

std::string InputPath() {
  const char* shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(shm) + "/zr_avi_fuzz_" + std::to_string(getpid()) + ".avi";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = InputPath();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  // Files of 1024 bytes or less are refused at open; pad short inputs.
  for (size_t n = size; n < 1025; ++n) fputc(0, f);
  fclose(f);

  FuzzReader* r = new FuzzReader();
  const std::string url = "filer://local?format=avi&filename=" + path;
  if (r->ParseUrl(url.c_str()) == RESULT_OK && r->OpenFile() == RESULT_OK) {
    // Before any index, reading walks the header from the start.
    r->Drain(64);
    CZrFileDesc desc;
    r->ReadFileDesc(&desc);
    if (r->BuildIndex() == RESULT_OK) {
      r->MarkIndexed();
      r->Drain(100000);
      CZrTime t(ZrPackTime(2000, 1, 1, 0, 0, 0) | (ZrFuzzWord(data, size, 8) & 0xFFF), 0);
      r->Seek(&t);
      r->Drain(16);
      int64_t key = 0;
      r->SeekFrameIndex((int64_t)(ZrFuzzWord(data, size, 4) % 4096), &key);
      r->SeekRatio((float)(ZrFuzzWord(data, size, 0) % 1000) / 900.0f);
      r->Drain(16);
      r->LocateFrame(ZrFuzzWord(data, size, 12) % 4096);
      r->SetDirection(-1);
      CZrTime end(ZrPackTime(2000, 1, 1, 0, 59, 59), 0);
      r->Seek(&end);
      r->Backward(4096);
      r->SetDirection(1);
    } else {
      r->ClearIndex();
      r->SeekRatio(0.5f);
      r->Drain(16);
    }
  }
  r->Close();
  r->Release();
  return 0;
}
