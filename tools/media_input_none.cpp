// The outside-media input of a build without FFmpeg's libavformat (the
// Windows build): every file is refused with a message that says what this
// build reads instead.
#include "media_input.h"

namespace zrtool {

MediaInput::~MediaInput() {}

bool MediaInput::Open(const std::string& path, std::string& error) {
  error = "cannot read " + path +
          ": this build of zrrecord has no FFmpeg (libavformat), so it records from no outside "
          "media; it plays, describes and converts recordings of the module (zrrecord convert "
          "between DAV, AVI and MP4)";
  return false;
}

MediaInput::Status MediaInput::Next(const CZrTime&, CPacket*& out, int64_t&, std::string& error) {
  out = nullptr;
  error = "no input is open";
  return FAILED;
}

double MediaInput::Fraction() const { return 0; }

}  // namespace zrtool
