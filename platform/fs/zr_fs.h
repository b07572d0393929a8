// The file-system library: guards and prepares the files that writers create,
// names the next segment, and holds recorded-file descriptions.
#pragma once

#include "zr_string.h"
#include "zr_time.h"

#if defined(_WIN32)
#  if defined(ZRFS_BUILD)
#    define ZRFS_API __declspec(dllexport)
#  else
#    define ZRFS_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define ZRFS_API __attribute__((visibility("default")))
#else
#  define ZRFS_API
#endif

#include <cstdio>

enum {
  ZRFS_OK = 0,
  ZRFS_INVALID_ARG = -4,  // no path to work on
  ZRFS_OPEN_FAILED = -20,
  ZRFS_DISK_FULL = -22,
};

extern "C" {
// 0 while the file system that will hold path (its nearest existing folder)
// has at least the reserve free, else -22; -4 for an empty path. A file
// system that reports no size at all (/proc, /sys) is not full: the open
// tells what happens there.
ZRFS_API int ZrFSCheckDiskFull(const char* path);
// Free bytes the disk check keeps in reserve; 64 MiB unless the host sets it.
ZRFS_API void ZrFSSetDiskReserve(uint64_t bytes);
ZRFS_API uint64_t ZrFSGetDiskReserve(void);
// Creates the missing folders leading to the file path; 0, or -20.
ZRFS_API int ZrFSCreateFolder(const char* path);
// Next segment name: the closed segment's folder and stem (its name
// without the extension and without a time of day and counter this rule
// added: "cam" of "cam.dav" and of "cam_20261231T143606Z_2.dav"), "_" when
// there is a stem, the UTC time now as "YYYYMMDDTHHMMSSZ" and the closed
// segment's extension; "_2", "_3", ... before the extension while that name
// is the closed one or exists. 0, or -1 for a null name.
ZRFS_API int ZrFSFileNameUpdate(const char* closed, CZrString* next);
// The same with the time of the next segment's first packet, UTC
// milliseconds since 1970; 0 (or a time before 2000) for the time now. The
// one naming rule of time-of-day names, for every writer.
ZRFS_API int ZrFSFileNameAt(const char* closed, int64_t utcMs, CZrString* next);

// Whether a file may be opened at path with the C runtime mode, asked before
// the open and without blocking: 0 for a regular file or nothing there yet;
// otherwise the errno the open is refused with (EISDIR for a folder, ENXIO
// for a FIFO, socket or device). Writing modes also take character devices
// (/dev/null, /dev/full); reading modes take only regular files, so a reader
// never waits on a FIFO or reads a device without end.
ZRFS_API int ZrFSCheckOpenable(const char* path, const char* mode);
// The same for a stream already open (the path may have changed meanwhile).
ZRFS_API int ZrFSCheckOpenedStream(FILE* f, const char* mode);
// Removes path before a new file of that name is created, so that the new
// file is a new one (a reader of the old one keeps what it has, and the
// system does not flush a truncated file's rewrite at close). Only a regular
// file the caller could write is removed (never a link, folder or device).
// 0 when removed or absent, else the errno of the failure.
ZRFS_API int ZrFSRemoveOldFile(const char* path);
// Creates path (UTF-8) as a new, empty file for writing and gives its stream
// in *out (binary, positioned at 0). What stands at that name goes first: a
// regular file is removed (unless the caller could not write it), a symbolic
// link is removed itself, never followed; the new file is then created
// exclusively, so that nothing that appears meanwhile is written through.
// The new file stays locked against other segment writers until its stream
// is closed (an advisory lock on POSIX, share modes on Windows): a file so
// held, by this process or another, is never removed or written over, and
// the call answers EBUSY. A character device (/dev/null) is opened as it is,
// unlocked; a folder answers EISDIR, a FIFO, socket or block device ENXIO.
// 0, or the errno of the failure. The platform's checks run once here.
ZRFS_API int ZrFSCreateSegment(const char* path, FILE** out);

// Fault injection, for hosts and tests: the hook is asked before each
// operation; a nonzero answer is the operation's failure (the result code for
// the disk check and folder creation; any nonzero value makes an open fail
// with ENOENT, or with the value itself when it is a positive errno).
enum ZrFSOp { ZRFS_OP_DISK_CHECK = 1, ZRFS_OP_CREATE_FOLDER = 2, ZRFS_OP_OPEN = 3 };
typedef int (*ZrFSFaultHook)(void* ctx, int op, const char* path);
ZRFS_API void ZrFSSetFaultHook(ZrFSFaultHook hook, void* ctx);
// Asked by every file open of the module; 0 to go on.
ZRFS_API int ZrFSFault(int op, const char* path);
}

// One recorded file: its reader URL (with "format=...&" and "&filename=") and
// what the readers find in it.
class ZRFS_API CZrFileDesc {
public:
  CZrFileDesc();
  explicit CZrFileDesc(const char* url);
  virtual ~CZrFileDesc();

  void SetTimeS(const CZrTime* t);
  void SetTimeS(const ZRTIME* t, uint16_t extra);
  void SetTimeE(const CZrTime* t);
  void SetTimeE(const ZRTIME* t, uint16_t extra);
  const CZrTime& GetTimeS() const { return m_timeS; }
  const CZrTime& GetTimeE() const { return m_timeE; }

  CZrString fileUrl;     // read directly by the module
  uint64_t fileSize;
  uint8_t videoCodec;
  uint8_t audioCodec;    // 0 = none
  uint16_t width;
  uint16_t height;
  uint32_t frameRate;    // whole frames per second

private:
  friend class CZrFileDescList;
  CZrTime m_timeS, m_timeE;
  CZrFileDesc* m_next;

public:
  // When the file was recorded, as the file itself says (the AVI IDIT chunk,
  // the MP4 creation time with its milliseconds): UTC milliseconds since
  // 1970 of its first packet; 0 where the file does not say. Kept after the
  // fields above so that their places stay where hosts expect them.
  int64_t recordedAtMs = 0;
};

// Owns its descriptions, in the order they were added.
class ZRFS_API CZrFileDescList {
public:
  CZrFileDescList();
  ~CZrFileDescList();
  CZrFileDescList(const CZrFileDescList&) = delete;
  CZrFileDescList& operator=(const CZrFileDescList&) = delete;

  // Takes ownership; returns the description.
  CZrFileDesc* AddTail(CZrFileDesc* desc);
  CZrFileDesc* GetHead() const { return m_head; }
  CZrFileDesc* GetNext(const CZrFileDesc* desc) const { return desc ? desc->m_next : nullptr; }
  int GetCount() const;
  void RemoveAll();

private:
  CZrFileDesc* m_head;
  CZrFileDesc* m_tail;
};
