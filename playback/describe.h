// Recorded-file descriptions: the walk over a description list in which the
// reader of each description's format fills its start and end time and
// media fields. Which formats there are is the caller's: the module passes
// its table of formats.
#pragma once

#include <cstddef>

#include "local_file_r.h"
#include "zr_fs.h"

// A format the walk may meet: its "format=" value and how to make its reader.
struct ZrReaderMaker {
  const char* format;
  IZrLocalFileR* (*make)();
};

// For each description whose URL names one of the formats (without regard
// to case), the reader of that format opens the file, fills the description
// and closes again; one reader per format, made at the first description of
// it and destroyed at the end. Other descriptions stay as they are. Always
// RESULT_OK.
int ZrPlaybackDescribe(CZrFileDescList* list, const ZrReaderMaker* makers, size_t count);
