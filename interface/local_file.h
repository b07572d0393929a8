// Opening local files by UTF-8 path: the one way every writer and reader of
// the module opens its files, so that the platform's checks and its fault
// hook meet every open.
#pragma once

#include <cstdio>

// Opens path (UTF-8) with mode: through the wide-character open when the
// path fits a 256-unit buffer, else (or when that fails) through the narrow
// open. Null on failure, with errno set. Reading modes take only regular
// files (a FIFO or a folder is refused at once, never waited on). A writing
// mode ("wb") makes a new segment file as OpenNewSegment does.
FILE* OpenLocalFile(const char* path, const char* mode);

// Makes path (UTF-8) a new, empty segment file and gives its binary stream,
// positioned at 0; close it with fclose (or hand it to ZrOutputFile::Adopt).
// A regular file or a symbolic link of that name is removed first (the link
// itself, never what it names) and the new file is created exclusively. The
// file stays locked against other segment writers, of this process or
// another, until the stream is closed: a name that another writer has open
// is never removed or written over, and the open fails with errno EBUSY.
// Character devices (/dev/null) are taken as they are. Null on failure, with
// errno set (EISDIR for a folder, ENXIO for a FIFO, socket or block device).
FILE* OpenNewSegment(const char* path);
