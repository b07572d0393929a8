// What every writer does with its output files before and around the
// platform's ZrOutputFile: opening a segment as a new file, and refusing a
// packet whose record no reader could take back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "packet.h"
#include "zr_output_file.h"

#if __has_include("zr_frame_record.h")
#  include "zr_frame_record.h"
#endif
#ifndef ZR_MAX_RECORD_PAYLOAD
// The largest payload any reader takes and any writer accepts.
#  define ZR_MAX_RECORD_PAYLOAD (64u * 1024u * 1024u)
#endif

// Opens path (UTF-8) into out as a new, empty segment file (OpenNewSegment:
// a file or link of that name is replaced, never truncated or written
// through, and the name stays locked against other writers while out holds
// it). RESULT_OPEN_FAILED when the file cannot be created, with errno set:
// EBUSY when another writer has that name open.
int ZrOpenOutputFile(ZrOutputFile& out, const char* path);

// Every writer asks this first in WriteFrame and writes nothing unless it
// answers 0: RESULT_INVALID_ARG when the head claims a longer payload than
// the packet's buffer holds, or one larger than ZR_MAX_RECORD_PAYLOAD (no
// reader could take it back).
int ZrCheckPacketBounds(CPacket* p);
