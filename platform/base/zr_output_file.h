// The output file of every writer (DAV, AVI, MP4 layer): appends whole
// pieces of data, reserves size fields and patches them later, truncates,
// and keeps the first error it met so that Close reports it.
//
// Appends are gathered in a buffer of up to 1 MiB and handed to the system
// in one write (the bytes of the file are the same as when every piece is
// written at once): the file's first piece at once (a new file holds
// something from its start, and a refusing device shows at once), then
// when the next piece does not fit, when the oldest
// gathered byte waited kHandOverMs, at BeforePacket's marks (a key frame, or
// kHandOverMs of media since the last hand-over), at Flush, Truncate and
// Close, and when a reader of this process opens the file (ZrOutputFlush-
// Pending). A killed process so loses at most the last kHandOverMs of
// media; the file then ends on a whole piece or within the last one, which
// readers take as the end of the data. A piece that the system refuses in
// part is cut off again, so a full disk leaves the file ending on the end of
// a whole piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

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
  // The longest that gathered bytes wait, in media and in wall-clock time.
  static constexpr int64_t kHandOverMs = 250;
  static constexpr size_t kDefaultBuffer = 1u << 20;

  ZrOutputFile();
  // Closes a file still open; its result is lost (call Close to have it).
  ~ZrOutputFile();
  ZrOutputFile(const ZrOutputFile&) = delete;
  ZrOutputFile& operator=(const ZrOutputFile&) = delete;

  // Takes over f, opened for writing from its start (path is kept for the
  // fault hook, messages and readers that ask for the data). The stream's
  // own buffer is switched off. ZR_IO_OPEN_FAILED for a null stream or one
  // that cannot be made unbuffered (f is then closed).
  int Adopt(FILE* f, const char* path);
  bool IsOpen() const { return m_file != nullptr; }
  FILE* Stream() const { return m_file; }
  // Bytes gathered before they are handed to the system; 0 hands every
  // append over inside its call. Hands over what is gathered. Kept across
  // Adopt; kDefaultBuffer unless set.
  void SetBuffer(size_t bytes);

  // Appends size bytes at End(). On failure nothing of the piece stays, the
  // first error is kept, and the code is answered.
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
  // A writer's mark before the appends of one packet of media time mediaMs:
  // what is gathered goes to the system before a key frame, when mediaMs
  // lies kHandOverMs or more after the last hand-over's (or more than that
  // before it), or
  // when the oldest gathered byte waited kHandOverMs. A failure is answered
  // and the packet is then not to be written; what was gathered stays for
  // the next hand-over (Close answers it when that never succeeds).
  int BeforePacket(int64_t mediaMs, bool keyFrame);
  // Hands what is gathered to the system and has the stream give up what
  // it holds. The data then survives a crash of the process.
  int Flush();
  // Has the system write the data to the disk before answering (a power
  // cut then loses nothing appended before). Counts as a flush for the
  // fault hook.
  int Sync();

  // Bytes of whole data written so far: where the next append goes.
  int64_t End() const { return m_end; }
  // Bytes handed to the system so far (the rest is gathered).
  int64_t Handed() const;
  // The first error met since Adopt; ZR_IO_OK when none.
  int Error() const;
  // Closes the stream, handing over what is gathered. Answers the first
  // error met since Adopt, or the close's own failure; ZR_IO_OK when
  // nothing failed (and when not open).
  int Close();
  // The failure of the last Close itself (the final hand-over, the system's
  // close): data answered as appended was lost. ZR_IO_OK when none.
  int CloseError() const { return m_closeError; }

private:
  // Adopt under the file's own lock, without joining the registry.
  int AdoptLocked(FILE* f, const char* path);
  friend struct ZrOutputRegistry;
  int Fail(int code);
  int Position(int64_t offset);
  bool CutBack();
  int WriteDirect(const void* const* parts, const size_t* sizes, int count, size_t total);
  int HandOver();
  int CloseLocked();
  void DropPiecesFrom(int64_t offset);

  FILE* m_file;
  char* m_path;      // for the fault hook; free()
  int64_t m_end;     // end of the whole data (handed over and gathered)
  int64_t m_pos;     // the stream's position; -1 when unknown
  bool m_torn;       // bytes behind m_bufAt on disk that could not be cut off yet
  int m_error;       // first error, sticky
  int m_closeError;  // the last Close's own failure

  uint8_t* m_buf;          // gathered bytes, for the file from m_bufAt on
  size_t m_bufCap;         // wanted size; 0 = unbuffered
  size_t m_bufAlloc;       // bytes allocated in m_buf
  size_t m_bufLen;
  int64_t m_bufAt;         // file offset of m_buf[0]: what the system holds
  int64_t* m_pieces;       // starts of the gathered pieces not yet wholly handed over
  size_t m_pieceCount, m_pieceAlloc;
  int64_t m_pendingSince;  // steady ms of the oldest gathered byte
  int64_t m_handedMedia;   // media ms at the last hand-over of a mark
  bool m_mediaKnown;
  bool m_firstHanded;      // the file's first piece went to the system at once
  mutable std::mutex m_lock;  // readers of this process may ask for a hand-over
};

extern "C" {
// Hands to the system what this process's open output files of that path
// gather, so that a reader opening or following the file sees every piece
// appended. Called by the module's file open for reading.
ZRBASE_API void ZrOutputFlushPending(const char* path);
}
