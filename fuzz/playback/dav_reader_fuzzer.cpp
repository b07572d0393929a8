// Arbitrary bytes as a DAV file: every reading operation of the DAV reader
// must end, stay inside its buffers and allocate no more than the file holds.
// The input lives in an in-memory file that the reader opens by name, and no
// playback thread is started, so that one input costs microseconds.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dav_reader.h"
#include "fuzz_reader.h"

namespace {

using FuzzReader = ZrFuzzReader<CZrDavFileR>;

// The in-memory file of the inputs and its name; -1 when none could be made.
int InputFile(std::string* name) {
  static int fd = -1;
  static std::string path;
  if (fd < 0) {
    fd = memfd_create("zr_dav_fuzz", 0);
    if (fd >= 0) path = "/proc/self/fd/" + std::to_string(fd);
  }
  *name = path;
  return fd;
}

bool PutInput(int fd, const uint8_t* data, size_t size) {
  // Files of 1024 bytes or less are refused at open; short inputs are padded
  // with zeros.
  const size_t length = size < 1025 ? 1025 : size;
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, (off_t)length) != 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, (off_t)done);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path;
  int fd = InputFile(&path);
  if (fd < 0 || !PutInput(fd, data, size)) return 0;

  FuzzReader* r = new FuzzReader();
  std::string url = "filer://local?format=dav&filename=" + path;
  if (r->ParseUrl(url.c_str()) == RESULT_OK && r->OpenFile() == RESULT_OK) {
    for (int i = 0; i < 1000000; ++i) {
      CPacket* p = r->ReadFrame();
      if (!p) break;
      (void)p->FrameGetHead();
      p->Release();
    }
    if (r->BuildIndex() == RESULT_OK) {
      r->MarkIndexed();
      CZrTime t(ZrFuzzWord(data, size, 8), 0);
      r->Seek(&t);
      r->SeekRatio((float)(ZrFuzzWord(data, size, 0) % 1000) / 900.0f);
      if (r->LocateFrame(ZrFuzzWord(data, size, 4) % 4096) == RESULT_OK) {
        CPacket* p = nullptr;
        for (int i = 0; i < 100000 && r->ReadLocatedFrame(&p) == RESULT_OK; ++i) p->Release();
      }
    } else {
      r->ClearIndex();
      r->SeekRatio(0.5f);
      CPacket* p = nullptr;
      if (r->ReadNextFrame(&p) == RESULT_OK) p->Release();
    }
    r->ProbeFile();
    CZrFileDesc desc;
    r->ReadFileDesc(&desc);
    for (int64_t frame : {(int64_t)0, (int64_t)1, (int64_t)(ZrFuzzWord(data, size, 12) % 64)}) {
      r->FindFrameEnd(frame, 0, 0);
    }
  }
  r->Close();
  r->Release();
  return 0;
}
