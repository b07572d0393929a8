// MediaInput on the input library's table of functions, which the program
// finds with InputLibrary.
#include "media_input.h"
#include "media_input_api.h"

namespace zrtool {

// A failed Open leaves m_input null, so there is nothing to close then. Both members are tested
// because close is reached through the table.
MediaInput::~MediaInput() {
  if (m_api && m_input) m_api->close(m_input);
}

bool MediaInput::Open(const std::string& path, std::string& error) {
  m_api = InputLibrary(error);
  if (!m_api) return false;
  MediaInputInfo info{};
  char why[512] = {0};
  std::vector<const char*> kv;
  // kv borrows the characters of m_options.options and is itself gone when Open returns, so these
  // pointers are good for the length of the open call.
  for (const std::string& o : m_options.options) kv.push_back(o.c_str());
  MediaInputOptions options{};
  options.rtspTransport = m_options.rtspTransport.empty() ? nullptr : m_options.rtspTransport.c_str();
  options.options = kv.data();
  options.optionCount = kv.size();
  if (m_options.haveCredentials) {
    options.user = m_options.user.c_str();
    options.password = m_options.password.c_str();
  }
  m_input = m_api->open(path.c_str(), &options, m_stop, m_stopCtx, &info, why, sizeof why);
  if (!m_input) {
    // why starts zeroed, so error becomes an empty string, not stray bytes, if the library wrote
    // no reason.
    error = why;
    return false;
  }
  videoCodec = info.videoCodec;
  width = info.width;
  height = info.height;
  fps = info.fps;
  audioCodec = info.audioCodec;
  channels = info.channels;
  sampleRate = info.sampleRate;
  skippedAudio = info.skippedAudio;
  durationS = info.durationS;
  return true;
}

MediaInput::Status MediaInput::Next(const CZrTime& start, CPacket*& out, int64_t& mediaMs,
                                    std::string& error) {
  // Set before the first return, so that a caller never sees the packet or time of an earlier call
  // after a failure here.
  out = nullptr;
  mediaMs = kNoMediaTime;
  if (!m_input) {
    error = "no input is open";
    return FAILED;
  }
  char why[512] = {0};
  int r = m_api->next(m_input, &start, &out, &mediaMs, why, sizeof why);
  if (r == 0) return PACKET;
  if (r == 1) return END;
  // Any result but 0 and 1 counts as a failure.
  error = why;
  return FAILED;
}

double MediaInput::Fraction() const { return m_input ? m_api->fraction(m_input) : 0; }

}  // namespace zrtool
