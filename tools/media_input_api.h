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
// RTP streams. Its packets are stamped by the source's own clock, placed on
// the wall clock when the stream is joined (media_input_clock.h).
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

// A URL as it may be shown: the password of its user part, if it has one,
// as "***".
inline std::string ShownUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  const size_t at = url.rfind('@', hostEnd - 1);
  if (at == std::string::npos || at < hostStart || hostEnd == hostStart) return url;
  const size_t colon = url.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// How a live source is opened.
struct MediaInputOptions {
  const char* rtspTransport;    // "tcp", "udp", or null for libavformat's choice
  const char* const* options;   // KEY=VALUE options for libavformat
  size_t optionCount;
  const char* user;             // credentials put into the URL, or null
  const char* password;
};

enum { ZR_MEDIA_INPUT_API_VERSION = 2 };

// The media time of a packet that has none (never answered by next).
const int64_t kNoMediaTime = INT64_MIN;

struct MediaInputApi {
  int version;  // ZR_MEDIA_INPUT_API_VERSION
  // A new input on path, or null with a message in error (which shows the
  // path without its password). stop is asked while the input waits for
  // data; nonzero ends the wait. options may be null.
  void* (*open)(const char* path, const MediaInputOptions* options, int (*stop)(void*), void* stopCtx,
                MediaInputInfo* info, char* error, size_t errorSize);
  // 0: a packet in *out (one reference for the caller) and its presentation
  // time in milliseconds on the source's clock in *mediaMs (from the start
  // of the input, not clamped); 1: the end; 2: a failure with a message in
  // error.
  int (*next)(void* input, const CZrTime* start, CPacket** out, int64_t* mediaMs, char* error,
              size_t errorSize);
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
