// Clips across segments: the catalogued segments of a camera that hold a
// time span are played one after another through the module's readers, and
// their packets go, with one continuous time line, to a sink: the writer of
// one output file (export), or a caller's function (play, a web server).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "segment_catalog.h"

class CPacket;

namespace zrtool {

struct Module;

struct ClipRequest {
  std::string camera;
  int64_t fromMs = 0;  // UTC ms; the clip begins at the key frame at or before it
  int64_t lenMs = 0;   // media after fromMs; 0: to the end of the recording
};

struct ClipResult {
  std::vector<std::string> segments;  // relative paths played, in order
  uint64_t packets = 0, videoFrames = 0, audioPackets = 0, bytes = 0;
  int64_t firstMs = 0, lastMs = 0;    // output times of the first and last packet (UTC ms)
  std::string error;                  // why it failed (with false)
};

// Packets with their output time (UTC ms, on the clip's continuous line; the
// packet's time and timestamp already carry it). Answer false to stop.
using ClipSink = std::function<bool(CPacket* packet, int64_t outMs)>;

// The segments of the request, oldest first; false with the catalogue's
// error or when none holds the span.
bool FindClipSegments(CatalogRoot& r, const ClipRequest& req, std::vector<ZrSegmentRow>& rows,
                      std::string& error);

// Plays the clip into sink. Gaps between segments (the camera was off) are
// closed up, so that the line is continuous and lenMs counts media.
bool PlayClip(Module& m, CatalogRoot& r, const ClipRequest& req, const ClipSink& sink, ClipResult& result,
              const std::function<void(double fraction)>& progress = nullptr);

// Writes the clip into one file (.mp4, .avi or .dav, by format or else by
// output's extension) through the module's writer. The file is complete when
// this returns true; on false what was written is closed and kept.
bool ExportClip(Module& m, CatalogRoot& r, const ClipRequest& req, const std::string& output,
                const std::string& format, ClipResult& result,
                const std::function<void(double fraction)>& progress = nullptr);

}  // namespace zrtool
