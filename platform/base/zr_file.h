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
// Length of the file of an open stream, or -1.
ZRBASE_API int64_t ZrFileLength(FILE* f);
}
