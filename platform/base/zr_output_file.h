// The output file of every writer (DAV, AVI, MP4 layer): appends whole
// pieces of data, reserves size fields and patches them later, truncates,
// and keeps the first error it met so that Close reports it.
//
// Appends reach the operating system in one write inside the call (the
// stream is unbuffered), and a piece that does not fit is cut off again, so
// a crash of the process or a full disk leaves the file ending on the end of
// the last whole piece: a record written is a record kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zr_types.h"

// Failure codes of the output file. They have the values of the module's
// result codes of the same meaning, so that writers pass them on unchanged.
enum {
  ZR_IO_OK = 0,
  ZR_IO_OPEN_FAILED = -20,
  ZR_IO_WRITE_FAILED = -21,  // any failure other than a full disk
  ZR_IO_DISK_FULL = -22,     // no space left on the device
};

class ZRBASE_API ZrOutputFile {
public:
  ZrOutputFile();
  // Closes a file still open; its result is lost (call Close to have it).
  ~ZrOutputFile();
  ZrOutputFile(const ZrOutputFile&) = delete;
  ZrOutputFile& operator=(const ZrOutputFile&) = delete;

  // Takes over f, opened for writing from its start (path is kept for the
  // fault hook and messages). The stream is made unbuffered. ZR_IO_OPEN_FAILED
  // for a null stream or one that cannot be made unbuffered (f is then closed).
  int Adopt(FILE* f, const char* path);
  bool IsOpen() const { return m_file != nullptr; }
  FILE* Stream() const { return m_file; }

  // Appends size bytes at End() as one write. On failure the file is cut
  // back to End(), the first error is kept, and the code is answered.
  int Append(const void* data, size_t size);
  // Appends the pieces as one whole: all of them, or none (cut back).
  int AppendParts(const void* const* parts, const size_t* sizes, int count);
  // Appends width zero bytes (a size field to patch later) and gives their
  // offset in *at.
  int Reserve(size_t width, int64_t* at);
  // Writes over bytes already appended (a size field, a header); the end
  // does not move. ZR_IO_WRITE_FAILED for a range outside [0, End()).
  int WriteAt(int64_t offset, const void* data, size_t size);
  int PatchU32LE(int64_t offset, uint32_t v);
  int PatchU64LE(int64_t offset, uint64_t v);
  int PatchU32BE(int64_t offset, uint32_t v);
  int PatchU64BE(int64_t offset, uint64_t v);
  // Cuts the file to length (<= End()); End() becomes length.
  int Truncate(int64_t length);
  // Pushes the data to the operating system.
  int Flush();
  // Has the system write the data to the disk before answering (a power
  // cut then loses nothing appended before). Counts as a flush for the
  // fault hook.
  int Sync();

  // Bytes of whole data written so far: where the next append goes.
  int64_t End() const { return m_end; }
  // The first error met since Adopt; ZR_IO_OK when none.
  int Error() const { return m_error; }
  // Closes the stream. Answers the first error met since Adopt, or the
  // close's own failure; ZR_IO_OK when nothing failed (and when not open).
  int Close();

private:
  int Fail(int code);
  int Position(int64_t offset);
  bool CutBack();

  FILE* m_file;
  char* m_path;      // for the fault hook; free()
  int64_t m_end;     // end of the whole data
  int64_t m_pos;     // the stream's position; -1 when unknown
  bool m_torn;       // bytes behind m_end that could not be cut off yet
  int m_error;       // first error, sticky
};
