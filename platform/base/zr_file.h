// File opening and text conversions of the platform.
#pragma once

#include <cstdio>

#include "zr_types.h"

extern "C" {
// UTF-8 to UTF-16 into out (room for outUnits units, terminator included).
// Returns the units written including the terminator, or 0 when the text is
// invalid or does not fit (out is then left holding an empty string if outUnits > 0).
ZRBASE_API int ZrUtf8ToUtf16(const char* in, char16_t* out, int outUnits);
// UTF-16 to UTF-8, the same way.
ZRBASE_API int ZrUtf16ToUtf8(const char16_t* in, char* out, int outBytes);
// The wide-character open: opens the file named by a UTF-16 path with a UTF-16
// mode ("rb", "wb", ...). Files are opened with 64-bit positions.
ZRBASE_API FILE* ZrWideOpen(const char16_t* path, const char16_t* mode);
// 64-bit positioning on any stream.
ZRBASE_API int ZrSeek64(FILE* f, int64_t offset, int whence);
ZRBASE_API int64_t ZrTell64(FILE* f);
// Cuts the file of an open stream to length bytes (after fflush); 0 or -1.
ZRBASE_API int ZrTruncate(FILE* f, int64_t length);
// Pushes what the stream holds to the operating system (fflush); 0, or -1
// with errno set. The data then survives a crash of the process.
ZRBASE_API int ZrFlush(FILE* f);
// Has the system put the file's data on the disk (fdatasync; fsync where
// there is none; _commit on Windows). 0 on success, -1 with errno set.
ZRBASE_API int ZrSyncData(FILE* f);
// Length of the file of an open stream, or -1.
ZRBASE_API int64_t ZrFileLength(FILE* f);

// Fault injection for tests: the hook is asked before each operation of the
// output file (ZrOutputFile) on the file named path; an answer other than 0
// is an errno value (ENOSPC for a full disk) with which the operation fails
// as if the system had refused it. Null removes the hook. Process-wide.
enum {
  ZR_IO_OP_WRITE = 1,
  ZR_IO_OP_SEEK = 2,
  ZR_IO_OP_FLUSH = 3,
  ZR_IO_OP_TRUNCATE = 4,
  ZR_IO_OP_CLOSE = 5,
  ZR_IO_OP_HAND_OVER = 6,  // gathered appends handed to the system
};
typedef int (*ZrIoFaultHook)(void* ctx, int op, const char* path);
ZRBASE_API void ZrIoSetFaultHook(ZrIoFaultHook hook, void* ctx);
// The hook's answer for op on path; 0 without a hook.
ZRBASE_API int ZrIoFault(int op, const char* path);
}
