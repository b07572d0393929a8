// The camera list of `zrrecord record --config FILE`: JSON, read with the
// line of every key so that a mistake is reported where it is.
//
// {
//   "catalog": "postgresql://...",               (optional: else each root's recordings.db)
//   "roots": [ {"path": "/srv/rec", "keep-size": "500G", "keep-days": 30, "keep-free": "10G"} ],
//   "cameras": [
//     {"name": "front", "input": "rtsp://...", "root": "/srv/rec", "format": "mp4", "time-s": 600,
//      "reconnect": true},
//     ...
//   ]
// }
//
// A camera takes the options of `zrrecord record` by their names: format,
// size-mb, time-s, naming, split, start, duration, timeout, reconnect,
// realtime, rtsp-transport, credentials-file, and output (default ROOT/NAME/ with the file named by the time
// it opens). "url" is another name for "input".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli.h"

namespace zrtool {

struct CameraConfig {
  std::string name, input, root, output;
  std::map<std::string, std::string> options;  // record options, as on the command line ("" for a flag)
  int line = 0;                                // where the camera's object begins
  bool operator==(const CameraConfig& o) const {
    return name == o.name && input == o.input && root == o.root && output == o.output && options == o.options;
  }
  bool operator!=(const CameraConfig& o) const { return !(*this == o); }
};

struct RootConfig {
  std::string path;
  std::map<std::string, std::string> options;  // keep-size, keep-days, keep-free, catalog
  int line = 0;
};

struct RecorderConfig {
  std::string file;
  std::string catalog;
  std::vector<RootConfig> roots;
  std::vector<CameraConfig> cameras;
  const RootConfig* RootOf(const std::string& path) const;
};

// Reads and checks FILE: known keys and value types, names unique, every
// camera with an input and a root that exists and may be written, each
// camera's options as record checks them. False with "FILE:LINE: ..." in
// error.
bool LoadRecorderConfig(const std::string& file, RecorderConfig& out, std::string& error);

// The arguments of record for one camera of the list.
Args CameraArgs(const RecorderConfig& config, const CameraConfig& camera);

}  // namespace zrtool
