// The HTTP side of `zrrecord serve`: the recordings page and its JSON API
// over a catalogue of recordings. What the catalogue and the module answer
// comes through a Backend, so that the server knows nothing of files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zrserve {

struct CameraRange {
  std::string name;
  int64_t first = 0, last = 0;  // UTC ms of its first and last recorded packet
};

struct TimeSpan {
  int64_t start = 0, end = 0;  // UTC ms
};

// What a backend answers: found, nothing there (404), or a failure (500).
enum class Found { kYes, kNothing, kFailed };

class Backend {
public:
  virtual ~Backend() = default;
  virtual Found Cameras(std::vector<CameraRange>& out, std::string& error) = 0;
  // The recorded spans of camera that meet [from, to), merged where they touch.
  virtual Found Spans(const std::string& camera, int64_t from, int64_t to, std::vector<TimeSpan>& out,
                      std::string& error) = 0;
  // Writes outPath, a new MP4 of lenS seconds of camera from the key frame at
  // or before from; start and end: the recorded times of its first and last
  // packet.
  virtual Found Clip(const std::string& camera, int64_t from, double lenS, const std::string& outPath,
                     int64_t& start, int64_t& end, std::string& error) = 0;
  // The key frame at or before at: its codec, access unit and time.
  virtual Found KeyFrame(const std::string& camera, int64_t at, int& codec, std::string& au, int64_t& time,
                         std::string& error) = 0;
};

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string token;          // required of every request when not empty
  double maxClipS = 3600;     // longest clip a request may ask for
  size_t clipCacheBytes = 256u << 20;
  size_t thumbCacheBytes = 16u << 20;
  int thumbWidth = 320;
  int threads = 32;
  std::string cacheDir;       // where clips are kept while cached (a new temporary folder if empty)
};

class WebServer {
public:
  WebServer(Backend& backend, const ServeOptions& options);
  ~WebServer();
  // Binds, then serves until Stop; false with a reason when it cannot bind.
  // onListening is called once with the port bound (0 asks for a free one).
  bool Run(std::string& error, void (*onListening)(void*, int) = nullptr, void* ctx = nullptr);
  void Stop();

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace zrserve
