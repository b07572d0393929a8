// The module's one table of formats: what the factory builds, what
// ZrRecordGetFileDesc reads with, and what the format table object tells
// hosts. A format is one writer, one reader and one row here.
#pragma once

#include <cstddef>

#include "local_file_r.h"
#include "zr_fs.h"
#include "zr_record.h"

struct ZrFormat {
  ZrFormatInfo info;               // what hosts are told
  IZrInterface* (*makeWriter)();   // "IZrStreamFileW"; null: no writer
  IZrLocalFileR* (*makeReader)();  // "IZrStreamFileR"; null: no reader
};

// The rows, in the order that hosts list them.
const ZrFormat* ZrFormats(size_t* count);
// The row whose name is format (without regard to case), or null.
const ZrFormat* ZrFindFormat(const char* format);

// The description walk over every format with a reader; always RESULT_OK.
int ZrDescribeFiles(CZrFileDescList* list);

// A new IZrFormatTable with one reference.
IZrInterface* ZrNewFormatTable();
