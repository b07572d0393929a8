// Output files that hold only whole records: each record reaches the
// operating system in one write inside the call that brings it, and a record
// that does not fit is cut off again, so a crash of the process or a full
// disk leaves the file ending on a record boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "packet.h"

#if __has_include("zr_frame_record.h")
#  include "zr_frame_record.h"
#endif
#ifndef ZR_MAX_RECORD_PAYLOAD
// The largest payload any reader takes and any writer accepts.
#  define ZR_MAX_RECORD_PAYLOAD (64u * 1024u * 1024u)
#endif

// Every writer asks this first in WriteFrame and writes nothing unless it
// answers 0: RESULT_INVALID_ARG when the head claims a longer payload than
// the packet's buffer holds, or one larger than ZR_MAX_RECORD_PAYLOAD (no
// reader could take it back).
int ZrCheckPacketBounds(CPacket* p);

// Opens path (UTF-8) for writing from the start, without a stream buffer.
// Null when the file cannot be created.
FILE* ZrOpenRecordFile(const char* path);

// Where a record file ends and whether a cut-off is still owed.
struct ZrRecordTail {
  int64_t end;  // bytes of the whole records written so far
  bool torn;    // a failed write left bytes behind end that could not be cut off yet
};

// Appends size bytes to f at tail->end as one write. 0 when every byte was
// stored; otherwise the file is cut back to tail->end and the answer is
// RESULT_DISK_FULL (no space left on the device) or RESULT_WRITE_FAILED
// (any other failure, and an empty record).
int ZrAppendRecord(FILE* f, const void* data, size_t size, ZrRecordTail* tail);
