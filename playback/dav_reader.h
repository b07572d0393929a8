// The DAV reader: plays back files that are nothing but frame records one
// after another (start code 00 00 01 T, a header of the record's family, the
// payload). Records are found by their start codes alone, so damaged
// stretches are skipped and files cut off by a crash, or still being
// written, are read as far as their whole records go.
#pragma once

#include <new>

#include "local_file_r.h"

// The scan buffer of one index scan: a fixed window of file bytes.
class CFileIndexBuffer {
public:
  enum { kSize = 5120000 };
  CFileIndexBuffer() : consumed(0), filled(0) {}
  virtual ~CFileIndexBuffer() {}
  // Zero-filled storage that costs nothing until it is touched.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;

  alignas(64) uint8_t data[kSize];
  int32_t consumed;  // first byte not yet parsed
  int32_t filled;    // behind the last byte read; data[filled] is kept 0
};

class CZrDavFileR : public IZrLocalFileR {
public:
  CZrDavFileR();
  ~CZrDavFileR() override;

  const char* GetFormat() override { return "dav"; }

  // Each file has its record family detected anew.
  int OpenFile() override;
  int BuildIndex() override;
  int ProbeFile() override;
  int FindStartCode(const uint8_t* bytes, uint32_t length) override;
  CPacket* ReadFrame() override;
  int FillFrameHead(const uint8_t* head, CPacket* packet) override;
  int FindFrameEnd(int64_t frame, int64_t offset, int64_t firstFrame) override;
  int ReadFileDesc(CZrFileDesc* desc) override;

  enum { FAMILY_NONE = 0, FAMILY_F = 1, FAMILY_E = 2 };

private:
  // Moves the read position to the next start code of the file's family
  // (detecting the family on the first one) and past its four bytes. False
  // at the end of the data; a tail that may begin a start code stays unread.
  bool SlideToRecord(int64_t* at, uint8_t* type);
};
