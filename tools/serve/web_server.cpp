// The recordings page and its API on cpp-httplib. Every answer to bad input
// is a 4xx with a JSON body saying which parameter; nothing is served from a
// path in the URL: the page's own files are compiled in, recordings are
// found through the backend.
#include "web_server.h"

#include <httplib.h>

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>

#include "json_text.h"
#include "thumbnail.h"
#include "time_text.h"
#include "web_assets.h"

#if defined(_WIN32)
#  include <process.h>
#else
#  include <unistd.h>
#endif

namespace zrserve {

namespace {

using zrtool::JsonString;

// The JSON is put together by hand, so both texts go through JsonString: they can repeat what the
// request said, such as a camera's name. The parameter field is left out when no single parameter
// is to blame.
void SendError(httplib::Response& res, int status, const std::string& message, const std::string& parameter = "") {
  res.status = status;
  std::string body = "{\"error\": " + JsonString(message);
  if (!parameter.empty()) body += ", \"parameter\": " + JsonString(parameter);
  body += "}\n";
  res.set_content(body, "application/json");
}

// Equal texts in a time that does not tell where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  unsigned diff = (unsigned)(a.size() ^ b.size());
  // Runs over the whole of a even after a difference. The index into b wraps so that a shorter b
  // is not overrun, and the inner test avoids a division by zero when b is empty.
  for (size_t i = 0; i < a.size(); ++i) diff |= (unsigned char)a[i] ^ (unsigned char)b[i % (b.size() ? b.size() : 1)];
  return diff == 0 && !b.empty();
}

// One finished clip on disk; the file goes when the last user lets go.
struct ClipFile {
  std::string path;
  uint64_t size = 0;
  int64_t start = 0, end = 0;
  // The path alone decides whether a file is deleted, so an object must be given a path only when
  // the file is its own.
  ~ClipFile() { if (!path.empty()) remove(path.c_str()); }
};

// The most recent answers, bounded in bytes. A request for something being
// made waits for it instead of making it again.
template <class V>
class Cache {
public:
  // The limit is in the bytes that make reports for a value, not in a number of entries.
  explicit Cache(size_t limit) : m_limit(limit) {}

  // The value of key, made by make() once however many ask at a time.
  // make returns (value, bytes, status, error); only found values are kept.
  template <class Make>
  std::shared_ptr<const V> Get(const std::string& key, Make make, Found& found, std::string& error) {
    // One mutex covers the list, the index and the marks of what is being made. It is released
    // while make runs, so a slow clip holds up only the requests for the same key.
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      auto it = m_index.find(key);
      if (it != m_index.end()) {
        // Moves the entry to the front without copying it; splice keeps list iterators valid, so
        // the index needs no change.
        m_order.splice(m_order.begin(), m_order, it->second);
        found = Found::kYes;
        return it->second->value;
      }
      // Reached again after each wake-up. If the other request's attempt gave no value to keep,
      // neither entry nor mark is left, and this caller makes the value itself.
      if (!m_making.count(key)) break;
      m_done.wait(lock);
    }
    m_making[key] = true;
    lock.unlock();
    size_t bytes = 0;
    std::shared_ptr<const V> value = make(bytes, found, error);
    lock.lock();
    m_making.erase(key);
    // A value larger than the whole limit still goes to the caller but is not kept, since it would
    // push out everything else for nothing.
    if (found == Found::kYes && value && bytes <= m_limit) {
      m_order.push_front(Entry{key, value, bytes});
      m_index[key] = m_order.begin();
      m_bytes += bytes;
      // The least recently used go first. With a limit of 100 and entries of 60 and 30, of which
      // 30 is the older, adding 50 makes 140; dropping both leaves 50. The new entry survives, as
      // it fits the limit by itself.
      while (m_bytes > m_limit && !m_order.empty()) {
        m_bytes -= m_order.back().bytes;
        m_index.erase(m_order.back().key);
        m_order.pop_back();
      }
    }
    // Wakes all, because the waiters share one condition but may wait for different keys.
    m_done.notify_all();
    return value;
  }

private:
  struct Entry {
    std::string key;
    std::shared_ptr<const V> value;
    size_t bytes;
  };
  std::mutex m_mutex;
  std::condition_variable m_done;
  std::list<Entry> m_order;  // most recent first; guarded by m_mutex
  // Points into m_order and must be changed together with it; list iterators stay valid while
  // other entries come and go.
  std::map<std::string, typename std::list<Entry>::iterator> m_index;
  // Only the presence of a key counts, not its value.
  std::map<std::string, bool> m_making;
  // The sum of the bytes of the entries in m_order.
  size_t m_bytes = 0;
  size_t m_limit;
};

struct Thumb {
  std::string jpeg;
  // The time of the key frame itself, which the answer reports because it may differ from the time
  // asked for.
  int64_t time = 0;
};

}  // namespace

struct WebServer::Impl {
  // Only a reference, so the backend must outlive the server. Requests run on several threads, and
  // so its methods can be called at the same time.
  Backend& backend;
  ServeOptions options;
  httplib::Server http;
  Cache<ClipFile> clips;
  Cache<Thumb> thumbs;
  // Atomic, since clips with different keys are made in parallel and each needs a file name of its
  // own.
  std::atomic<uint64_t> clipSerial{0};

  Impl(Backend& b, const ServeOptions& o)
      : backend(b), options(o), clips(o.clipCacheBytes), thumbs(o.thumbCacheBytes) {}

  bool Authorized(const httplib::Request& req) const {
    // An empty token in the options turns the check off for every request.
    if (options.token.empty()) return true;
    std::string given;
    std::string auth = req.get_header_value("Authorization");
    // The first form present is the only one compared: a wrong Bearer header is refused even when
    // the URL carries the right token.
    if (auth.compare(0, 7, "Bearer ") == 0) given = auth.substr(7);
    else if (req.has_header("X-Zr-Token")) given = req.get_header_value("X-Zr-Token");
    else if (req.has_param("token")) given = req.get_param_value("token");
    return SameSecret(given, options.token);
  }

  // A required time parameter; false after answering 400.
  bool TimeParam(const httplib::Request& req, httplib::Response& res, const char* name, int64_t& out) {
    // Missing and malformed are answered apart, so that the caller learns which it was. After
    // false the response is complete and the handler must just return.
    if (!req.has_param(name)) {
      SendError(res, 400, std::string(name) + " is missing (a UTC time: milliseconds since 1970 or ISO 8601)", name);
      return false;
    }
    if (!ParseUtcTime(req.get_param_value(name), out)) {
      SendError(res, 400, std::string(name) + " is not a time (milliseconds since 1970 or ISO 8601, e.g. 2026-12-31T14:33:15Z)", name);
      return false;
    }
    return true;
  }

  // Accepts only a name that the backend lists, compared exactly, so the later backend calls of a
  // request see known cameras only. The list is asked for anew each time, so a camera that has
  // just appeared is found. After false the response has been filled.
  bool CameraParam(const httplib::Request& req, httplib::Response& res, std::string& camera) {
    camera = req.get_param_value("camera");
    if (camera.empty()) {
      SendError(res, 400, "camera is missing", "camera");
      return false;
    }
    std::vector<CameraRange> cams;
    std::string error;
    if (backend.Cameras(cams, error) == Found::kFailed) {
      SendError(res, 503, "the catalogue cannot be read: " + error);
      return false;
    }
    for (const CameraRange& c : cams)
      if (c.name == camera) return true;
    SendError(res, 404, "no camera named " + camera, "camera");
    return false;
  }

  void Cameras(const httplib::Request&, httplib::Response& res) {
    std::vector<CameraRange> cams;
    std::string error;
    if (backend.Cameras(cams, error) == Found::kFailed) return SendError(res, 503, "the catalogue cannot be read: " + error);
    std::string body = "{\"cameras\": [";
    for (size_t i = 0; i < cams.size(); ++i) {
      char nums[160];
      // Only the numbers go through the fixed buffer; names can have any length and are appended
      // to the string.
      snprintf(nums, sizeof nums, ", \"first\": %" PRId64 ", \"last\": %" PRId64, cams[i].first, cams[i].last);
      body += (i ? ", " : "") + std::string("{\"name\": ") + JsonString(cams[i].name) + nums +
              ", \"firstText\": " + JsonString(FormatUtcTime(cams[i].first)) +
              ", \"lastText\": " + JsonString(FormatUtcTime(cams[i].last)) + "}";
    }
    body += "]}\n";
    res.set_content(body, "application/json");
  }

  void Recordings(const httplib::Request& req, httplib::Response& res) {
    std::string camera;
    int64_t from = 0, to = 0;
    // The checks run from left to right and stop at the first that fails, which has then written
    // its own answer.
    if (!CameraParam(req, res, camera) || !TimeParam(req, res, "from", from) || !TimeParam(req, res, "to", to)) return;
    if (to <= from) return SendError(res, 400, "to must be later than from", "to");
    std::vector<TimeSpan> spans;
    std::string error;
    if (backend.Spans(camera, from, to, spans, error) == Found::kFailed)
      return SendError(res, 503, "the catalogue cannot be read: " + error);
    auto span = [&](int64_t a, int64_t b) {
      char text[200];
      snprintf(text, sizeof text, "{\"camera\": %s, \"start\": %" PRId64 ", \"end\": %" PRId64 ", \"startText\": %s, \"endText\": %s}",
               JsonString(camera).c_str(), a, b, JsonString(FormatUtcTime(a)).c_str(), JsonString(FormatUtcTime(b)).c_str());
      return std::string(text);
    };
    std::string body = "{\"spans\": [";
    for (size_t i = 0; i < spans.size(); ++i) body += (i ? ", " : "") + span(spans[i].start, spans[i].end);
    body += "], \"gaps\": [";
    // The gaps: between the spans, within the window asked for.
    int64_t at = from;
    bool first = true;
    for (const TimeSpan& s : spans) {
      // at is the end of what is covered so far, which relies on the spans coming in order of
      // their start. For a window of 0 to 100 with spans 10-30 and 20-50, the gaps are 0-10 and
      // 50-100.
      if (s.start > at) {
        body += (first ? "" : ", ") + span(at, s.start);
        first = false;
      }
      // Moves forward only, so a span that lies inside an earlier one does not open a false gap.
      if (s.end > at) at = s.end;
    }
    // The rest after the last span; without any span this is the whole window.
    if (at < to) body += (first ? "" : ", ") + span(at, to);
    body += "]}\n";
    res.set_content(body, "application/json");
  }

  void Clip(const httplib::Request& req, httplib::Response& res) {
    std::string camera;
    int64_t from = 0;
    if (!CameraParam(req, res, camera) || !TimeParam(req, res, "from", from)) return;
    if (!req.has_param("len")) return SendError(res, 400, "len is missing (seconds)", "len");
    char* end = nullptr;
    std::string lenText = req.get_param_value("len");
    double len = strtod(lenText.c_str(), &end);
    // Written as a negated comparison so that NaN is refused too. Text after the number, as in
    // "10s", fails on *end, and an infinite length is caught by the limit below.
    if (lenText.empty() || !end || *end || !(len > 0)) return SendError(res, 400, "len is not a number of seconds above 0", "len");
    if (len > options.maxClipS) {
      char text[96];
      snprintf(text, sizeof text, "len is longer than the limit of %g s", options.maxClipS);
      return SendError(res, 400, text, "len");
    }
    char key[64];
    // The length is rounded to milliseconds here, so requests that agree to three decimals share
    // one clip.
    snprintf(key, sizeof key, "|%" PRId64 "|%.3f", from, len);
    Found found = Found::kFailed;
    std::string error;
    // Runs inside the cache's Get, without its lock, and only when the clip is neither kept nor
    // being made by another request.
    auto make = [&](size_t& bytes, Found& f, std::string& why) -> std::shared_ptr<const ClipFile> {
      auto clip = std::make_shared<ClipFile>();
      char name[96];
      // The process id keeps servers with the same cache folder apart, the serial number the clips
      // within one server.
      snprintf(name, sizeof name, "/clip-%ld-%" PRIu64 ".mp4", (long)getpid(), ++clipSerial);
      std::string path = options.cacheDir + name;
      f = backend.Clip(camera, from, len, path, clip->start, clip->end, why);
      // Set before the result is looked at, so that a partly written file is deleted with the
      // object when the clip fails.
      clip->path = path;
      if (f != Found::kYes) return nullptr;
      FILE* file = fopen(path.c_str(), "rb");
      if (!file) { f = Found::kFailed; why = "the clip was not written"; return nullptr; }
      fseeko(file, 0, SEEK_END);
      // The size serves as the length of the answer, as the bound for ranges and as the weight of
      // the clip in the cache.
      clip->size = (uint64_t)ftello(file);
      fclose(file);
      bytes = (size_t)clip->size;
      return clip;
    };
    std::shared_ptr<const ClipFile> clip = clips.Get(camera + key, make, found, error);
    // Nothing recorded is a 404, while a clip that exists but could not be made is a 500.
    if (found == Found::kNothing) return SendError(res, 404, error.empty() ? "nothing recorded in that span" : error);
    if (found != Found::kYes || !clip) return SendError(res, 500, "the clip cannot be made: " + error);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "private, max-age=60");
    res.set_header("X-Clip-Start", std::to_string(clip->start));
    res.set_header("X-Clip-End", std::to_string(clip->end));
    // Without this a script on a page of another origin could not read the two time headers.
    res.set_header("Access-Control-Expose-Headers", "X-Clip-Start, X-Clip-End");
    if (req.has_param("download"))
      res.set_header("Content-Disposition", "attachment; filename=\"clip.mp4\"");
    // A range that begins past the end (or ends before it begins) is not
    // satisfiable: the library would answer it with a length of its own making.
    for (const httplib::Range& r : req.ranges) {
      // The library gives -1 for the side of a range left open: "500-" is (500, -1) and "-500" is
      // (-1, 500). For a clip of 1000 bytes, "1000-", "500-400" and "-0" are all refused, while
      // "999-" still yields the last byte.
      const long long size = (long long)clip->size;
      bool suffix = r.first < 0;
      if ((!suffix && (r.first >= size || (r.second >= 0 && r.second < r.first))) || (suffix && r.second <= 0) ||
          size == 0) {
        res.set_header("Content-Range", "bytes */" + std::to_string(clip->size));
        return SendError(res, 416, "the range lies outside the clip of " + std::to_string(clip->size) + " bytes");
      }
    }
    // Opened once for each answer and shared with the provider below, so it closes when the
    // library drops the provider, also when the client breaks off.
    auto file = std::shared_ptr<FILE>(fopen(clip->path.c_str(), "rb"), [](FILE* f) { if (f) fclose(f); });
    if (!file) return SendError(res, 500, "the clip cannot be read");
    // The provider holds the clip, so that a cache eviction meanwhile does not
    // take the file away from a running answer.
    res.set_content_provider(
        (size_t)clip->size, "video/mp4",
        [clip, file](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[1 << 16];
          // Seeks on every call, as the library names the offset it wants and ranges need not
          // start at 0.
          if (fseeko(file.get(), (off_t)offset, SEEK_SET) != 0) return false;
          // At most 64 KiB go out per call; the library calls again with a later offset until the
          // length is reached.
          size_t want = length < sizeof buf ? length : sizeof buf;
          size_t got = fread(buf, 1, want, file.get());
          // False ends the answer early, which is all that can be done once the headers are out.
          if (got == 0) return false;
          return sink.write(buf, got);
        });
  }

  void Thumbnail(const httplib::Request& req, httplib::Response& res) {
    std::string camera;
    int64_t at = 0;
    if (!CameraParam(req, res, camera) || !TimeParam(req, res, "at", at)) return;
    Found found = Found::kFailed;
    std::string error;
    auto make = [&](size_t& bytes, Found& f, std::string& why) -> std::shared_ptr<const Thumb> {
      int codec = 0;
      std::string au;
      auto t = std::make_shared<Thumb>();
      // The backend picks the key frame for the time and returns its codec, its data and its own
      // time; the picture is then encoded from memory, without a file in the cache folder.
      f = backend.KeyFrame(camera, at, codec, au, t->time, why);
      if (f != Found::kYes) return nullptr;
      if (!EncodeThumbnail(codec, (const uint8_t*)au.data(), au.size(), options.thumbWidth, t->jpeg, why)) {
        f = Found::kFailed;
        return nullptr;
      }
      bytes = t->jpeg.size() + 64;
      return t;
    };
    // The key is the time asked for, not that of the frame found, so two times that lead to the
    // same frame are kept as two entries.
    std::shared_ptr<const Thumb> t = thumbs.Get(camera + "|" + std::to_string(at), make, found, error);
    if (found == Found::kNothing) return SendError(res, 404, error.empty() ? "nothing recorded at or before that time" : error);
    if (found != Found::kYes || !t) return SendError(res, 500, "no picture: " + error);
    res.set_header("Cache-Control", "private, max-age=3600");
    res.set_header("X-Frame-Time", std::to_string(t->time));
    res.set_content(t->jpeg, "image/jpeg");
  }

  void Asset(const httplib::Request& req, httplib::Response& res) {
    // The route lets through a single path part only, so what follows the first slash is a bare
    // name to look up.
    std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
    const WebAsset* a = FindWebAsset(name);
    if (!a) return SendError(res, 404, "no such page");
    // A copy, because the token may be written into it below while the compiled-in data stays
    // unchanged.
    std::string body(a->data, a->size);
    // The page's own files carry the token on to the requests they make.
    if (name == "index.html" && !options.token.empty() && req.has_param("token")) {
      // Encoded, since the token goes into a URL inside a quoted attribute. For a token of abc,
      // "app.js" becomes "app.js?token=abc"; the first mention of each file is replaced.
      std::string q = "?token=" + httplib::detail::encode_query_param(req.get_param_value("token"));
      for (const char* ref : {"style.css", "app.js"}) {
        std::string from = std::string("\"") + ref + "\"";
        size_t at = body.find(from);
        if (at != std::string::npos) body.replace(at, from.size(), "\"" + std::string(ref) + q + "\"");
      }
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(body, a->type);
  }
};

WebServer::WebServer(Backend& backend, const ServeOptions& options) : m_impl(new Impl(backend, options)) {}
WebServer::~WebServer() = default;

bool WebServer::Run(std::string& error, void (*onListening)(void*, int), void* ctx) {
  Impl& s = *m_impl;
  httplib::Server& h = s.http;
  int threads = s.options.threads > 0 ? s.options.threads : 8;
  // The library calls this when it starts to listen and owns the pool it gets, hence the plain
  // new. The count is captured by value.
  h.new_task_queue = [threads] { return new httplib::ThreadPool((size_t)threads); };
  h.set_payload_max_length(1 << 16);
  // Runs ahead of the routing, so the page's own files need the token as much as the API does.
  // Unhandled means that the request goes on to its route.
  h.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    if (s.Authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("WWW-Authenticate", "Bearer");
    SendError(res, 401, "a token is required (an Authorization: Bearer header or ?token=)");
    return httplib::Server::HandlerResponse::Handled;
  });
  h.Get("/api/cameras", [&s](const httplib::Request& q, httplib::Response& r) { s.Cameras(q, r); });
  h.Get("/api/recordings", [&s](const httplib::Request& q, httplib::Response& r) { s.Recordings(q, r); });
  h.Get("/api/clip.mp4", [&s](const httplib::Request& q, httplib::Response& r) { s.Clip(q, r); });
  h.Get("/api/thumb.jpg", [&s](const httplib::Request& q, httplib::Response& r) { s.Thumbnail(q, r); });
  // Routes are tried in the order they are added, so this must stay behind the four real calls, or
  // it would answer in their place.
  h.Get("/api/.*", [](const httplib::Request&, httplib::Response& r) { SendError(r, 404, "no such API call"); });
  h.Get("/[A-Za-z0-9_.-]*", [&s](const httplib::Request& q, httplib::Response& r) { s.Asset(q, r); });
  // The library calls this for error answers, including those of SendError; a body that is already
  // there is kept, and only bare errors get one.
  h.set_error_handler([](const httplib::Request&, httplib::Response& r) {
    if (r.body.empty()) SendError(r, r.status, r.status == 404 ? "no such page" : "the request cannot be answered");
  });
  // The exception's text is not passed on; the client learns just that something failed.
  h.set_exception_handler([](const httplib::Request&, httplib::Response& r, std::exception_ptr) {
    SendError(r, 500, "an internal failure");
  });
  int port = s.options.port;
  // Port 0 leaves the choice to the system, and the port it picked is what onListening is told.
  if (port == 0) {
    port = h.bind_to_any_port(s.options.host);
    if (port <= 0) { error = "cannot listen on " + s.options.host; return false; }
  } else if (!h.bind_to_port(s.options.host, port)) {
    error = "cannot listen on " + s.options.host + ":" + std::to_string(port) + " (in use, or not an address of this machine)";
    return false;
  }
  // Called on this thread after binding and before requests are served, so it must return for the
  // server to start.
  if (onListening) onListening(ctx, port);
  // Blocks until Stop is called; a caller that wants to go on meanwhile needs a thread for Run.
  return h.listen_after_bind();
}

void WebServer::Stop() { m_impl->http.stop(); }

}  // namespace zrserve
