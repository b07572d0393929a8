// The table of C functions through which zrrecord reaches its input library
// (libZrRecordInput.so, the only part of the program that links FFmpeg's
// libavformat). The program loads the library only to record, so that play
// and info start without libavformat and its dependencies.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "packet.h"
#include "zr_time.h"

namespace zrtool {

// A live source: a URL (file: URLs name files) or an SDP file describing
// RTP streams. Its packets are stamped with the time they arrive.
inline bool IsLiveInput(const std::string& input) {
  if (input.find("://") != std::string::npos) return input.compare(0, 5, "file:") != 0;
  if (input.size() < 4) return false;
  std::string ext = input.substr(input.size() - 4);
  for (char& c : ext) c = (char)tolower((unsigned char)c);
  return ext == ".sdp";
}

// What the input library found in a file.
struct MediaInputInfo {
  uint8_t videoCodec;      // ZR_CODEC_H264, ZR_CODEC_H265 or ZR_CODEC_JPEG
  uint16_t width, height;
  float fps;
  uint8_t audioCodec;      // 0 when no audio is taken
  uint8_t channels;
  uint16_t sampleRate;
  char skippedAudio[64];   // name of an audio codec that is not stored, or ""
  double durationS;        // 0 when unknown
};

enum { ZR_MEDIA_INPUT_API_VERSION = 1 };

struct MediaInputApi {
  int version;  // ZR_MEDIA_INPUT_API_VERSION
  // A new input on path, or null with a message in error. stop is asked
  // while the input waits for data; nonzero ends the wait.
  void* (*open)(const char* path, int (*stop)(void*), void* stopCtx, MediaInputInfo* info, char* error,
                size_t errorSize);
  // 0: a packet in *out (one reference for the caller); 1: the end; 2: a
  // failure with a message in error.
  int (*next)(void* input, const CZrTime* start, CPacket** out, char* error, size_t errorSize);
  // Share of the input read so far, 0 to 1 (0 when the size is unknown).
  double (*fraction)(void* input);
  void (*close)(void* input);
};

// The table zrrecord uses, from the loaded library (media_input_loader.cpp;
// a program that links media_input.cpp may answer ZrToolMediaInputApi()).
// Null with a message in error.
const MediaInputApi* InputLibrary(std::string& error);

}  // namespace zrtool

// The library's one export.
extern "C" const zrtool::MediaInputApi* ZrToolMediaInputApi();
typedef const zrtool::MediaInputApi* (*ZrToolMediaInputApiFn)();
