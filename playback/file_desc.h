// Recorded-file descriptions: start and end time and media fields of each
// described file, filled by the reader of its format.
#pragma once

#include "zr_fs.h"

// Walks the list and lets one reader per format fill each description whose
// URL names a format this module plays; other descriptions stay as they
// are. Always RESULT_OK.
int ZrPlaybackGetFileDesc(CZrFileDescList* list);
