// Result codes and signal identifiers of the module.
#pragma once

#include <cstdint>

// Signed 32-bit; 0 is success, every failure is negative. Codes of the
// file-system library are passed on unchanged.
enum ZrResult : int32_t {
  RESULT_OK = 0,
  RESULT_FAIL = -1,
  RESULT_INVALID_ARG = -4,
  RESULT_NO_MEMORY = -6,
  RESULT_NOT_READY = -7,
  RESULT_NOT_SUPPORTED = -10,
  RESULT_OPEN_FAILED = -20,
  RESULT_WRITE_FAILED = -21,
  RESULT_DISK_FULL = -22,
};

// The name of a result code ("RESULT_OPEN_FAILED"), or "RESULT_UNKNOWN".
inline const char* ZrResultName(int32_t r) {
  switch (r) {
    case RESULT_OK: return "RESULT_OK";
    case RESULT_FAIL: return "RESULT_FAIL";
    case RESULT_INVALID_ARG: return "RESULT_INVALID_ARG";
    case RESULT_NO_MEMORY: return "RESULT_NO_MEMORY";
    case RESULT_NOT_READY: return "RESULT_NOT_READY";
    case RESULT_NOT_SUPPORTED: return "RESULT_NOT_SUPPORTED";
    case RESULT_OPEN_FAILED: return "RESULT_OPEN_FAILED";
    case RESULT_WRITE_FAILED: return "RESULT_WRITE_FAILED";
    case RESULT_DISK_FULL: return "RESULT_DISK_FULL";
    default: return "RESULT_UNKNOWN";
  }
}

// Signal ids: the id argument of IZrSignal::Commit. The sender is the
// committing object and param2 is null.
enum ZrSignalId : uint32_t {
  MSG_STREAM_FRAME = 2106,  // param1: the packet (CPacket*), valid during the call
  MSG_STREAM_END = 2111,    // param1: null
  MSG_FILE_CLOSED = 2112,   // param1: CZrMsg* (state, error, file name, start CZrTime*)
  MSG_CODEC_OUTPUT = 2123,  // param1: the codec's output packet
};

// The state of MSG_FILE_CLOSED: why the writer closed the segment.
enum ZrClosedState : uint32_t {
  ZR_CLOSED_WRITER = 0,  // the writer was closed or destroyed
  ZR_CLOSED_NEXT = 2,    // a limit or a new video format: the next segment starts
  ZR_CLOSED_GAP = 3,     // a gap in the stream's times, or times going back: the
                         // next segment starts at the next key frame
};
