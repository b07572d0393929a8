// zrrecord record: outside media into the module's writers.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "commands.h"
#include "media_input.h"
#include "media_input_api.h"
#include "media_input_clock.h"
#include "module_loader.h"
#if defined(ZRTOOL_CATALOG)
#  include "recorder_service.h"
#endif
#include "zr_fs.h"
#include "zr_msg.h"
#include "zr_record.h"

namespace zrtool {

const char kRecordHelp[] =
    "usage: zrrecord record INPUT OUTPUT [options]\n"
    "\n"
    "Records INPUT, any file that libavformat opens (H.264 or H.265 elementary\n"
    "streams, MP4, MKV, AVI, ...), into OUTPUT with the module's writer. H.264,\n"
    "H.265 and JPEG video and G.711, 16-bit PCM or AAC-LC audio are stored;\n"
    "recording begins at the first video key frame. A line is printed for each\n"
    "closed file.\n"
    "\n"
    "AVI (--format avi or OUTPUT ending in .avi): each segment is an AVI file with\n"
    "its video as it came and its audio as 16-bit PCM (G.711 expanded, G.726\n"
    "decoded) and an index at its end. A segment that passes 300,000 chunks\n"
    "(video frames and audio packets) also gets a side index file beside it,\n"
    "SEGMENT.avi.idx, into which its index moves every 300,000 chunks; it stays\n"
    "after the segment is closed. A segment also ends at a key frame before it\n"
    "reaches 2 GiB.\n"
    "\n"
    "MP4 (--format mp4 or OUTPUT ending in .mp4): each segment is an MP4 file\n"
    "with its H.264 (avc1) or H.265 (hev1) video and its A-law or mu-law audio;\n"
    "16-bit PCM becomes AAC (8000 Hz mono). A key frame of another video codec\n"
    "starts a new segment, and the following segments are named by the time of\n"
    "day whatever --naming says (--split names them OUTPUT_1, OUTPUT_2, ...).\n"
    "\n"
    "  --format dav|avi|mp4|jpg  the writer (default: OUTPUT's extension, which\n"
    "                   must be that of the format: .dav, .avi, .mp4, .jpg; a\n"
    "                   character device such as /dev/null takes any, default dav);\n"
    "                   jpg stores each JPEG picture of INPUT in a file of its own\n"
    "                   (OUTPUT, then OUTPUT_2, ...)\n"
    "  --size-mb N      a new segment once N MiB are written (default 0: no limit)\n"
    "  --time-s N       a new segment after N seconds (default 0: no limit; not\n"
    "                   looked at when --size-mb is given)\n"
    "  --naming 0|1|2   names of the following segments: 0 the time of day, from\n"
    "                   the file-system library; 1 none (only with --split);\n"
    "                   2 OUTPUT_2, OUTPUT_3, ... (default): the \"_\" and the\n"
    "                   extension are the file name's, and a number that would\n"
    "                   repeat OUTPUT (cam_2.dav) is skipped\n"
    "  --split          name the following segments OUTPUT_1, OUTPUT_2, ... instead\n"
    "  --start ISO8601  date-time of the start of INPUT (default: now); each packet\n"
    "                   is stamped with it plus its presentation time (files only)\n"
    "  --duration S     record S whole seconds: of INPUT's media for a file, from\n"
    "                   the first packet recorded (on the steady clock) for a live one\n"
    "  --reserve-mb N   the free space, in MiB, that the disk check keeps: a\n"
    "                   recording stops with RESULT_DISK_FULL (-22) rather than\n"
    "                   leave less (default 64)\n"
    "  --realtime       hand a file's packets to the writer at their own pace (the\n"
    "                   first at once, each later one when its presentation time\n"
    "                   has come), as a camera would send them\n"
    "  --sync           MP4: each fragment (a second of media) is flushed to the\n"
    "                   disk before the next, so that a power cut loses at most\n"
    "                   the last one\n"
    "\n"
    "A live source is an INPUT with \"://\" (rtsp://, udp://, srt://, ...) or an\n"
    "SDP file describing an RTP stream (.sdp). Its packets are stamped with the\n"
    "source's own presentation times, placed on the wall clock (UTC) when the\n"
    "stream is joined and steered toward it by at most 4 ms per second: a step\n"
    "of the wall clock or late arrival never changes their spacing, and a jump\n"
    "of the source's times (a restart, a wrap) or a new connection places them\n"
    "again. --start does not apply. Recording begins at the first key frame the\n"
    "source sends (what libavformat reads to recognise the stream is kept) and\n"
    "runs until SIGINT or SIGTERM, or for --duration seconds from its first\n"
    "packet, on the steady clock. On a terminal a line shows its state.\n"
    "  --timeout S      a source that sends nothing for S seconds (default 10),\n"
    "                   on the steady clock, ends the recording within a second\n"
    "                   (while the stream is being recognised: nothing\n"
    "                   recognised within S + 5 s). What came is recorded and\n"
    "                   the status is 1, as when the source fails or ends.\n"
    "  --reconnect      when the source goes silent, fails or ends, open it again\n"
    "                   after 1, 2, 4 ... up to 30 seconds instead, and go on into\n"
    "                   the same segments from its next key frame\n"
    "  --rtsp-transport tcp|udp  how RTSP carries the media (TCP through NAT and\n"
    "                   over lossy links)\n"
    "  --input-option KEY=VALUE  an option for libavformat's input (repeatable);\n"
    "                   one that the input does not have is refused\n"
    "  --credentials-file FILE  USER:PASSWORD for the URL, on the file's first\n"
    "                   line; else ZRRECORD_CREDENTIALS holds them when the URL\n"
    "                   names no user. Messages never show a URL's password.\n"
    "\n"
    "OUTPUT may not be INPUT. On SIGINT or SIGTERM the writer is closed as at the\n"
    "end (the open segment is announced and the summary printed) and the exit\n"
    "status is 130 or 143.\n"
    "\n"
    "A recording that runs for months (catalogue, retention, many cameras):\n"
    "  --root ROOT      catalogue each closed segment in ROOT's catalogue\n"
    "                   (ROOT/recordings.db); OUTPUT must be inside ROOT\n"
    "  --camera NAME    the camera the rows name (default: OUTPUT's stem)\n"
    "  --catalog URL    another catalogue: sqlite:PATH or postgresql://...\n"
    "  --keep-size SIZE delete the oldest segments of ROOT beyond SIZE (500G)\n"
    "  --keep-days N    delete segments that ended more than N days ago\n"
    "  --keep-free SIZE keep SIZE free on ROOT's disk (default: the 64 MiB\n"
    "                   reserve below which the writers refuse to open)\n"
    "  --config FILE    record the cameras FILE lists (JSON), in one process;\n"
    "                   SIGHUP reads FILE again; --json: status lines as JSON\n"
    "Protected segments (zrrecord protect) are never deleted; a segment being\n"
    "written has no row yet and is never deleted either.\n";

namespace {

// The signal that asked the recording to stop, 0 while none did.
volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int sig) { g_stopSignal = sig; }

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The limits of a live source's waits, asked by StopRequested while the
// input library waits for data (atomic: libavformat may ask from a thread of
// its own).
struct LiveWatch {
  std::atomic<int64_t> silenceAt{0};  // steady ms at which a waiting read gives up; 0: never
  std::atomic<int64_t> endAt{0};      // steady ms at which --duration is over; 0: no limit
  // A read gave up at silenceAt. It stays set for the open input: a demuxer
  // may still hand out what it held, and the reads after it fail at once.
  std::atomic<bool> silent{false};
  // Set by a host that records several cameras: this one is to stop.
  const std::atomic<bool>* stop = nullptr;

  bool Stopping() const { return g_stopSignal != 0 || (stop && stop->load()); }
  bool Over() const {
    const int64_t end = endAt;
    return end != 0 && SteadyMs() >= end;
  }
};

int StopRequested(void* ctx) {
  if (g_stopSignal != 0) return 1;
  LiveWatch* watch = static_cast<LiveWatch*>(ctx);
  if (!watch) return 0;
  if (watch->Stopping()) return 1;
  if (watch->Over()) return 1;
  const int64_t silenceAt = watch->silenceAt;
  if (silenceAt != 0 && SteadyMs() >= silenceAt) {
    watch->silent = true;
    return 1;
  }
  return 0;
}

// While recording, SIGINT and SIGTERM end the packet loop so that the writer
// is closed as at the end of the input. A second signal ends the process.
class StopSignals {
public:
#if defined(_WIN32)
  // The C runtime's handlers last for one signal, as SA_RESETHAND below.
  StopSignals() {
    g_stopSignal = 0;
    m_int = signal(SIGINT, OnStopSignal);
    m_term = signal(SIGTERM, OnStopSignal);
  }
  ~StopSignals() {
    signal(SIGINT, m_int);
    signal(SIGTERM, m_term);
  }
#else
  StopSignals() {
    g_stopSignal = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a read that waits (a FIFO) returns, and the input's
    // interrupt check then ends it.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, &m_int);
    sigaction(SIGTERM, &sa, &m_term);
  }
  ~StopSignals() {
    sigaction(SIGINT, &m_int, nullptr);
    sigaction(SIGTERM, &m_term, nullptr);
  }
#endif
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

private:
#if defined(_WIN32)
  void (*m_int)(int);
  void (*m_term)(int);
#else
  struct sigaction m_int, m_term;
#endif
};

// Prints and keeps each segment that a writer announces closed.
class SegmentWatcher : public CZrObject {
public:
  SegmentWatcher(std::vector<std::string>& files, bool print) : m_files(files), m_print(print) {}

  // A packet the writer took. Every segment begins at a key frame (a picture
  // for JPEG): the first one taken after a segment closed (or at the start)
  // is the first packet of the next, and its time is the one a closed line
  // shows as the segment's opening.
  void Written(const CPacket* p) {
    if (m_haveFirst || !p->FrameIsKey()) return;
    p->FrameGetTime(m_first);
    m_haveFirst = true;
  }

  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    if (id != MSG_FILE_CLOSED || !param1) return 0;
    const CZrMsg* msg = static_cast<const CZrMsg*>(param1);
    const char* name = static_cast<const char*>(msg->m_param1);
    // A segment that took no packet shows the writer's open time, if it gives one.
    const CZrTime* opened = m_haveFirst ? &m_first : static_cast<const CZrTime*>(msg->m_param2);
    m_haveFirst = false;
    m_files.push_back(name ? name : "");
#if defined(ZRTOOL_CATALOG)
    if (catalog) catalog->OnClosed(name, msg->GetState(), msg->GetError());
#endif
    if (m_print) {
      Progress::ClearLine();
      uint32_t state = msg->GetState();
      printf("closed %s  opened %s  state %u (%s)\n", name ? name : "?",
             opened ? FormatTime(*opened).c_str() : "-", state,
             state == 2   ? "next segment started"
             : state == 3 ? "closed for a gap, the next segment starts at the next key frame"
             : state == 0 ? "writer closed"
                          : "other");
      fflush(stdout);
    }
    // A segment that could not be finished (its index or header not written).
    if (msg->GetError() != 0) {
      Progress::ClearLine();
      fprintf(stderr, "zrrecord: finishing %s failed: %s\n", name ? name : "?",
              ResultText(msg->GetError()).c_str());
    }
    return 0;
  }

#if defined(ZRTOOL_CATALOG)
  CameraCatalog* catalog = nullptr;  // with --root: each closed segment becomes a row
#endif

private:
  std::vector<std::string>& m_files;
  bool m_print;
  bool m_haveFirst = false;
  CZrTime m_first;  // of the open segment's first packet
};

struct PacketRef {
  CPacket* p = nullptr;
  ~PacketRef() {
    if (p) p->Release();
  }
};

// Name of the n-th picture (n from 1): OUTPUT, then OUTPUT without its
// extension, "_n" and the extension.
std::string PictureName(const std::string& output, uint64_t n) {
  if (n == 1) return output;
  size_t slash = output.find_last_of('/');
  size_t dot = output.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return output + "_" + std::to_string(n);
  return output.substr(0, dot) + "_" + std::to_string(n) + output.substr(dot);
}

// How long libavformat may read a live stream before it is recognised.
const int64_t kRecogniseMs = 5000;

// The most packets held while a live source's clock settles.
const size_t kMaxHeld = 4096;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The input of a recording. A live one is stamped by its own clock
// (LiveClock), its silence is bounded by --timeout on the steady clock, and
// with --reconnect it is opened again after a failure, the recording going
// on at its next key frame. A file is stamped from --start.
class Source {
public:
  Source(const std::string& input, const Args& args)
      : m_input(input), m_shown(ShownUrl(input)), m_live(IsLiveInput(input)) {
    ParseU32(args.Get("timeout", "10"), m_timeoutS);
    uint32_t d = 0;
    if (ParseU32(args.Get("duration", "0"), d)) m_durationMs = (int64_t)d * 1000;
    m_reconnect = args.Has("reconnect");
    m_realtime = args.Has("realtime") && !m_live;
    m_options.rtspTransport = args.Get("rtsp-transport", "");
    m_options.options = args.GetAll("input-option");
  }

  void SetCredentials(const std::string& user, const std::string& password) {
    m_options.haveCredentials = true;
    m_options.user = user;
    m_options.password = password;
  }

  // True when the recording ended because the source went silent, failed or
  // ended without --reconnect: the command then fails.
  bool Lost() const { return m_lost; }
  // A stop signal came, or the host's flag for this recording is set.
  bool StopWanted() const { return m_watch.Stopping(); }
  void SetStop(const std::atomic<bool>* stop) { m_watch.stop = stop; }
  MediaInput& Input() { return *m_in; }
  double Fraction() const { return m_in ? m_in->Fraction() : 0; }
  bool Live() const { return m_live; }
  // The input as messages show it (without a password).
  const std::string& Shown() const { return m_shown; }

  // Opens the input; with --reconnect a live source that cannot be opened
  // is tried again until it opens or the recording is stopped.
  bool Open(std::string& error) {
    if (OpenOnce(error)) return true;
    if (!m_live || !m_reconnect || Stopped()) return false;
    Report(error);
    return Reconnect();
  }

  // Where a file's packets are stamped from; a live source's --duration
  // starts.
  void StartClock(CZrTime& start) {
    if (m_live && m_durationMs) m_watch.endAt = SteadyMs() + m_durationMs;
    m_startMs = start.GetMilliseconds();
  }

  // True when the packet lies at or after the end that --duration sets: on
  // a file its media time, on a live source the steady clock's time at
  // which it arrived, from the first packet recorded.
  bool PastDuration(const CPacket* p) const {
    if (m_durationMs == 0) return false;
    if (m_live) return m_lastArrival - m_firstArrival >= m_durationMs;
    return (int64_t)p->FrameGetTimeStamp() - m_startMs >= m_durationMs;
  }

  // Seconds of the recording's time line up to a packet's stamp.
  double SecondsAt(uint64_t stamp) const {
    const int64_t origin = m_live ? m_firstStamp : m_startMs;
    return (double)((int64_t)stamp - origin) / 1000.0;
  }

  MediaInput::Status Next(const CZrTime& start, CPacket*& out, std::string& error) {
    out = nullptr;
    int64_t mediaMs = 0;
    if (!m_live) {
      MediaInput::Status st = m_in->Next(start, out, mediaMs, error);
      if (st == MediaInput::PACKET && m_realtime) Pace(out);
      return st;
    }
    for (;;) {
      if (!m_held.empty() && (m_clock.Settled() || m_deferred) && Due()) {
        m_clock.Settle();
        Held h = m_held.front();
        m_held.pop_front();
        if (h.p->FrameIsVideo()) --m_heldVideo;
        Stamp(h.p, h.mediaMs);
        out = h.p;
        return MediaInput::PACKET;
      }
      MediaInput::Status st;
      if (m_deferred) {
        // What ended the input once the packets it held were handed out.
        m_deferred = false;
        st = m_deferredStatus;
        error = m_deferredError;
      } else if (m_watch.silent) {
        // The wait for data gave up, and the demuxer handed out what it
        // held: that was no data arriving.
        st = MediaInput::FAILED;
      } else {
        CPacket* p = nullptr;
        m_watch.silenceAt = SteadyMs() + (int64_t)m_timeoutS * 1000;
        st = m_in->Next(start, p, mediaMs, error);
        m_watch.silenceAt = 0;
        if (st == MediaInput::PACKET) {
          Take(p, mediaMs);
          continue;
        }
        if (!m_held.empty()) {
          m_deferred = true;
          m_deferredStatus = st;
          m_deferredError = error;
          continue;
        }
      }
      if (Stopped()) return MediaInput::END;
      if (m_watch.silent) {
        error = "no data from " + m_shown + " for " + std::to_string(m_timeoutS) + " s";
      } else if (st == MediaInput::END) {
        error = m_shown + " ended the stream";
      }
      if (!m_reconnect) {
        Report(error + "; the recording ends");
        m_lost = true;
        return MediaInput::END;
      }
      Report(error);
      if (!Reconnect()) return MediaInput::END;
    }
  }

private:
  struct Held {
    CPacket* p;
    int64_t mediaMs;
  };

  bool Stopped() const { return m_watch.Stopping() || m_watch.Over(); }

  static void Report(const std::string& text) {
    Progress::ClearLine();
    fprintf(stderr, "zrrecord: %s\n", text.c_str());
  }

  // A live packet as read: its times go to the clock, and it waits in
  // m_held until the clock has settled. The pictures before the first key
  // frame of a connection refer to pictures the recording does not have;
  // of the audio read before it, what lies at or after its time (audio
  // comes sooner than the picture it goes with) follows it.
  void Take(CPacket* p, int64_t mediaMs) {
    m_clock.Feed(p->FrameIsVideo() ? 0 : 1, mediaMs, SteadyMs(), WallMs());
    const uint8_t type = p->FrameGetType();
    if (m_waitKey && type != ZR_FRAME_VIDEO_KEY && type != ZR_FRAME_JPEG) {
      if (type == ZR_FRAME_AUDIO) {
        m_early.push_back(Held{p, mediaMs});
        // Audio of the last second is enough to go with a key frame.
        while (!m_early.empty() && m_early.front().mediaMs < mediaMs - 1000) {
          m_early.front().p->Release();
          m_early.pop_front();
        }
      } else {
        p->Release();
      }
      return;
    }
    m_backoffS = 1;
    Hold(Held{p, mediaMs});
    if (m_waitKey) {
      m_waitKey = false;
      for (Held& h : m_early) {
        if (h.mediaMs >= mediaMs)
          Hold(h);
        else
          h.p->Release();
      }
      m_early.clear();
    }
    if (m_held.size() >= kMaxHeld) m_clock.Settle();
  }

  // Packets go out in the order of their times: a camera's audio comes
  // sooner than the picture it goes with, and a writer that cuts at a key
  // frame would put the audio after it into the segment before.
  void Hold(const Held& h) {
    if (!h.p->FrameIsVideo()) {
      m_held.push_back(h);
      return;
    }
    auto at = m_held.end();
    while (at != m_held.begin() && !(at - 1)->p->FrameIsVideo() && (at - 1)->mediaMs > h.mediaMs) --at;
    m_held.insert(at, h);
    ++m_heldVideo;
  }

  // Whether the front of m_held may go: a picture, audio with a picture
  // after it, audio that waited a second of media for one, or what is left
  // when the input ended.
  bool Due() const {
    const Held& f = m_held.front();
    return f.p->FrameIsVideo() || m_heldVideo > 0 || m_deferred || m_held.back().mediaMs - f.mediaMs > 1000 ||
           m_held.size() >= kMaxHeld;
  }

  // The stamp of the clock, and the local date-time of that instant.
  void Stamp(CPacket* p, int64_t mediaMs) {
    const int64_t ms = m_clock.Stamp(mediaMs);
    const int64_t s = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    CZrTime t;
    t.SetTime64(s, (uint16_t)(ms - s * 1000));
    p->FrameSetTime(t);
    p->FrameSetTimeStamp(ms > 0 ? (uint64_t)ms : 0);
    m_lastArrival = m_clock.SteadyOf(mediaMs);
    if (!m_haveFirst) {
      m_haveFirst = true;
      m_firstArrival = m_lastArrival;
      m_firstStamp = ms;
      // --duration counts from the first packet's arrival.
      if (m_durationMs && m_firstArrival + m_durationMs < m_watch.endAt) m_watch.endAt = m_firstArrival + m_durationMs;
    }
  }

  // --realtime: holds a file's packet until its presentation time has come,
  // counted on the steady clock from the first packet, as a camera would
  // send it. A stop signal ends the wait.
  void Pace(const CPacket* p) {
    const int64_t ms = (int64_t)p->FrameGetTimeStamp() - m_startMs;
    if (!m_paceSet) {
      m_paceSet = true;
      m_paceSteadyMs = SteadyMs() - ms;
    }
    for (;;) {
      const int64_t wait = m_paceSteadyMs + ms - SteadyMs();
      if (wait <= 0 || m_watch.Stopping()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(wait < 50 ? wait : 50));
    }
  }

  bool OpenOnce(std::string& error) {
    m_in.reset(new MediaInput);
    m_watch.silent = false;
    m_clock.Reset();
    m_waitKey = true;
    for (Held& h : m_early) h.p->Release();
    m_early.clear();
    if (m_live) m_watch.silenceAt = SteadyMs() + (int64_t)m_timeoutS * 1000 + kRecogniseMs;
    m_in->SetInterrupt(&StopRequested, &m_watch);
    if (m_live) m_in->SetLiveOptions(m_options);
    bool ok = m_in->Open(m_input, error);
    m_watch.silenceAt = 0;
    if (!ok && m_watch.silent)
      error = "no stream recognised from " + m_shown + " within " +
              std::to_string(m_timeoutS + kRecogniseMs / 1000) + " s";
    return ok;
  }

  // Closes the input, waits the back-off and opens it again, as often as it
  // takes. False when the recording was stopped meanwhile.
  bool Reconnect() {
    for (;;) {
      m_in.reset();
      Report("connecting to " + m_shown + " again in " + std::to_string(m_backoffS) + " s");
      const int64_t until = SteadyMs() + (int64_t)m_backoffS * 1000;
      while (!Stopped() && SteadyMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (Stopped()) return false;
      m_backoffS = m_backoffS * 2 > 30 ? 30 : m_backoffS * 2;
      std::string error;
      if (OpenOnce(error)) {
        Report("connected to " + m_shown + " again");
        return true;
      }
      if (Stopped()) return false;
      Report(error);
    }
  }

public:
  ~Source() {
    for (Held& h : m_held) h.p->Release();
    for (Held& h : m_early) h.p->Release();
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

private:
  std::string m_input;
  std::string m_shown;
  bool m_live;
  uint32_t m_timeoutS = 10;
  int64_t m_durationMs = 0;
  bool m_reconnect = false;
  bool m_realtime = false;
  bool m_paceSet = false;
  int64_t m_paceSteadyMs = 0;  // steady ms at which the file's time 0 is due
  MediaInput::LiveOptions m_options;
  std::unique_ptr<MediaInput> m_in;
  LiveWatch m_watch;
  LiveClock m_clock;
  std::deque<Held> m_held;  // read while the clock settles, and audio until its picture
  size_t m_heldVideo = 0;   // pictures in m_held
  std::deque<Held> m_early; // audio read before the first key frame
  bool m_deferred = false;  // the input ended behind m_held
  MediaInput::Status m_deferredStatus = MediaInput::END;
  std::string m_deferredError;
  uint32_t m_backoffS = 1;  // the next wait before opening again
  bool m_waitKey = true;    // a new connection: drop up to its first key frame
  bool m_lost = false;
  bool m_haveFirst = false;
  int64_t m_firstArrival = 0, m_lastArrival = 0;  // steady ms of recorded packets
  int64_t m_firstStamp = 0;  // the first live stamp
  int64_t m_startMs = 0;    // the start of a file's time line
};

std::string Describe(const MediaInput& in) {
  char buf[160];
  snprintf(buf, sizeof buf, "%s %ux%u %.4g fps", VideoCodecName(in.videoCodec), in.width,
           in.height, in.fps);
  std::string s = buf;
  if (in.audioCodec) {
    snprintf(buf, sizeof buf, ", %s %u Hz %u ch", AudioCodecName(in.audioCodec), in.sampleRate,
             in.channels);
    s += buf;
  }
  return s;
}

// The JPEG writer keeps one file between Open and Close, so each picture
// gets an Open and a Close of its own.
int RecordPictures(IZrStreamFileW* w, Source& in, const CZrTime& start,
                   const std::string& output, RecordSummary& sum, bool print) {
  Progress bar("recording", 1.0);
  std::string error;
  while (!in.StopWanted()) {
    PacketRef pkt;
    MediaInput::Status st = in.Next(start, pkt.p, error);
    if (st == MediaInput::END) break;
    if (st == MediaInput::FAILED && in.StopWanted()) break;
    if (st == MediaInput::FAILED) return Fail(EXIT_FAILED, "%s", error.c_str());
    if (in.PastDuration(pkt.p)) break;
    if (pkt.p->FrameGetType() != ZR_FRAME_JPEG) continue;
    std::string name = PictureName(output, sum.videoPackets + 1);
    int r = w->Open(name.c_str(), 0, 0, 0);
    if (r != 0) return Fail(EXIT_FAILED, "cannot open %s: %s", name.c_str(), ResultText(r).c_str());
    r = w->WriteFrame(pkt.p);
    int cr = w->Close();
    if (r != 0 || cr != 0)
      return Fail(EXIT_FAILED, "cannot write %s: %s", name.c_str(), ResultText(r ? r : cr).c_str());
    ++sum.videoPackets;
    sum.files.push_back(name);
    if (print) {
      printf("wrote %s  picture at %s\n", name.c_str(), FormatTime(pkt.p->FrameGetTime()).c_str());
      fflush(stdout);
    }
    if (bar.Due()) bar.Update(in.Fraction());
  }
  return EXIT_OK;
}

// The one-line state of a live recording on a terminal: time recording,
// segments, bytes, frames per second over the last second of the stamps
// (a burst of held packets is no higher rate), and the last packet's
// date-time.
class LiveLine {
public:
  explicit LiveLine(const RecordSummary& sum) : m_sum(sum), m_startMs(SteadyMs()) {}

  void Packet(Progress& bar, const CPacket* p) {
    if (!bar.Active()) return;
    m_bytes += p->FrameGetLength();
    if (p->FrameIsVideo()) {
      const int64_t stamp = (int64_t)p->FrameGetTimeStamp();
      if (!m_stamps.empty() && stamp < m_stamps.back()) m_stamps.clear();
      m_stamps.push_back(stamp);
      while (m_stamps.size() > 1 && m_stamps.front() < stamp - 1000) m_stamps.pop_front();
    }
    const int64_t now = SteadyMs();
    if (now - m_drawnMs < 250) return;
    const double span = m_stamps.size() > 1 ? (double)(m_stamps.back() - m_stamps.front()) : 0;
    const double fps = span > 0 ? (double)(m_stamps.size() - 1) * 1000.0 / span : 0;
    m_drawnMs = now;
    const int64_t s = (now - m_startMs) / 1000;
    char text[200];
    snprintf(text, sizeof text, "recording %lld:%02lld:%02lld  segment %zu  %.1f MB  %.1f fps  last %s",
             (long long)(s / 3600), (long long)(s / 60 % 60), (long long)(s % 60), m_sum.files.size() + 1,
             (double)m_bytes / 1e6, fps, FormatTime(p->FrameGetTime()).c_str());
    bar.Text(text);
  }

private:
  const RecordSummary& m_sum;
  int64_t m_startMs;
  uint64_t m_bytes = 0;
  int64_t m_drawnMs = 0;
  std::deque<int64_t> m_stamps;  // of the pictures of the last second
};

int RecordSegments(IZrStreamFileW* w, Source& in, const CZrTime& start, const Args& args,
                   RecordSummary& sum, SegmentWatcher& watcher) {
  std::string output = args.Positional()[1];
  uint32_t sizeMb = 0, timeS = 0, naming = 2;
  ParseU32(args.Get("size-mb", "0"), sizeMb);
  ParseU32(args.Get("time-s", "0"), timeS);
  ParseU32(args.Get("naming", "2"), naming);
  if (args.Has("split")) w->SetSplit(1);
#if defined(ZRTOOL_CATALOG)
  if (watcher.catalog) watcher.catalog->SetReopen(output, sizeMb, timeS, naming);
#endif
  errno = 0;
  int r = w->Open(output.c_str(), sizeMb, timeS, naming);
  if (r == RESULT_DISK_FULL && ZrFSGetDiskReserve() > 0) {
    // The disk check keeps a reserve free: on a small disk it refuses every
    // file, which the bare result would not tell.
    std::string folder = output;
    const size_t slash = folder.find_last_of("/\\");
    folder = slash == std::string::npos ? "." : folder.substr(0, slash == 0 ? 1 : slash);
    const uint64_t reserve = ZrFSGetDiskReserve();
    char amount[48];
    if (reserve % (1 << 20) == 0)
      snprintf(amount, sizeof amount, "%llu MiB", (unsigned long long)(reserve >> 20));
    else
      snprintf(amount, sizeof amount, "%llu bytes", (unsigned long long)reserve);
    return Fail(EXIT_FAILED, "cannot open %s: less than the %s reserve is free on %s (see --reserve-mb)",
                output.c_str(), amount, folder.c_str());
  }
  if (r != 0)
    return Fail(EXIT_FAILED, "cannot open %s: %s%s", output.c_str(), ResultText(r).c_str(),
                r == RESULT_OPEN_FAILED && errno == EBUSY ? ": the name is in use by another recording" : "");

  Progress bar("recording", 1.0);
  LiveLine line(sum);
  std::string error;
  int result = EXIT_OK;
  bool started = false;  // the writer took a key frame
  while (!in.StopWanted()) {
    PacketRef pkt;
    MediaInput::Status st = in.Next(start, pkt.p, error);
    if (st == MediaInput::END || (st == MediaInput::FAILED && in.StopWanted())) break;
    if (st == MediaInput::FAILED) {
      bar.Finish();
      result = Fail(EXIT_FAILED, "%s", error.c_str());
      break;
    }
    if (in.PastDuration(pkt.p)) break;
    bool video = pkt.p->FrameIsVideo();
    uint64_t ts = pkt.p->FrameGetTimeStamp();
#if defined(ZRTOOL_CATALOG)
    r = watcher.catalog ? watcher.catalog->Write(w, pkt.p) : w->WriteFrame(pkt.p);
#else
    r = w->WriteFrame(pkt.p);
#endif
    if (r == 0) watcher.Written(pkt.p);
    if (r != 0) {
      bar.Finish();
      // At a rotation -4 means that the naming rule made no name.
      const bool noName = r == RESULT_INVALID_ARG && !sum.files.empty();
      // The segment being written when it failed follows the last one closed
      // (opened before this packet, or for it at a rotation).
      const std::string where = sum.files.empty() ? output : "the segment after " + sum.files.back();
      result = Fail(EXIT_FAILED, "recording into %s failed at the packet of %s: %s%s", where.c_str(),
                    FormatTime(pkt.p->FrameGetTime()).c_str(), ResultText(r).c_str(),
                    noName ? " (no name for it: naming mode 2 needs an extension in the file name)" : "");
      break;
    }
    // The writer drops every packet before its first key frame: those are
    // not counted as written.
    if (!started && pkt.p->FrameIsKey()) started = true;
    if (!started) continue;
    if (video)
      ++sum.videoPackets;
    else
      ++sum.audioPackets;
    double s = in.SecondsAt(ts);
    if (s > sum.mediaSeconds) sum.mediaSeconds = s;
    if (in.Live())
      line.Packet(bar, pkt.p);
    else if (bar.Due())
      bar.Update(in.Fraction());
  }
  bar.Finish();
  r = w->Close();
  if (r != 0 && result == EXIT_OK)
    result = Fail(EXIT_FAILED, "closing %s failed: %s",
                  sum.files.empty() ? output.c_str() : sum.files.back().c_str(), ResultText(r).c_str());
  return result;
}

// Whether a URL names a user ("rtsp://user:pw@host/...").
bool UrlHasUser(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const size_t host = scheme + 3;
  const size_t end = url.find_first_of("/?#", host);
  const size_t at = url.find('@', host);
  return at != std::string::npos && (end == std::string::npos || at < end);
}

// The credentials of a live source, kept off the command line: the first
// line of --credentials-file, else ZRRECORD_CREDENTIALS, as USER:PASSWORD.
// The environment is not looked at when the URL names a user itself.
bool LiveCredentials(const Args& args, const std::string& url, std::string& user, std::string& password,
                     bool& have, std::string& error) {
  have = false;
  std::string text, from;
  if (args.Has("credentials-file")) {
    from = args.Get("credentials-file");
    FILE* f = fopen(from.c_str(), "rb");
    if (!f) {
      error = "cannot read the credentials file " + from + ": " + strerror(errno);
      return false;
    }
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    text.assign(buf, n);
    text = text.substr(0, text.find_first_of("\r\n"));
  } else if (const char* env = getenv("ZRRECORD_CREDENTIALS")) {
    if (!*env || UrlHasUser(url)) return true;
    text = env;
    from = "ZRRECORD_CREDENTIALS";
  } else {
    return true;
  }
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) {
    error = from + " holds no USER:PASSWORD";
    return false;
  }
  user = text.substr(0, colon);
  password = text.substr(colon + 1);
  have = true;
  return true;
}

}  // namespace

int RunRecord(const Args& args, RecordSummary* summary, bool printSegments) {
  const std::string& input = args.Positional()[0];
  const std::string& output = args.Positional()[1];
  Module* m = LoadedModule();
  if (!m) return EXIT_FAILED;
  std::string error;
  const FormatInfo* f = OutputFormat(*m, output, args.Get("format"), false, error);
  if (!f) return Fail(EXIT_USAGE, "record: %s", error.c_str());
  const std::string format = f->name;
  uint32_t reserveMb = 64;
  if (ParseU32(args.Get("reserve-mb", "64"), reserveMb)) ZrFSSetDiskReserve((uint64_t)reserveMb << 20);

  CZrTime start;
  if (args.Has("start")) {
    ParseTime(args.Get("start"), start);
  } else {
    start.FillCurrentTime(false);
    start.millisecond = 0;
  }

  // A host of several cameras handles the signals itself and stops each
  // camera through its own flag.
  std::unique_ptr<StopSignals> stopSignals;
  if (!summary || !summary->stop) stopSignals.reset(new StopSignals);
  Source src(input, args);
  if (src.Live()) {
    std::string user, password;
    bool have = false;
    if (!LiveCredentials(args, input, user, password, have, error))
      return Fail(EXIT_FAILED, "%s", error.c_str());
    if (have) src.SetCredentials(user, password);
  }
  if (summary) src.SetStop(summary->stop);
  if (!src.Open(error)) {
    if (g_stopSignal) return 128 + g_stopSignal;
    return Fail(EXIT_FAILED, "%s", error.c_str());
  }
  src.StartClock(start);
  MediaInput& in = src.Input();
  if (f->Lacks(ZR_FORMAT_PICTURES_ONLY) && in.videoCodec != ZR_CODEC_JPEG)
    return Fail(EXIT_FAILED, "the %s writer stores JPEG pictures; the video of %s is %s", format.c_str(),
                src.Shown().c_str(), VideoCodecName(in.videoCodec));
  // JPEG pictures would give a file without a track.
  if (f->Lacks(ZR_FORMAT_NO_JPEG_VIDEO) && in.videoCodec == ZR_CODEC_JPEG)
    return Fail(EXIT_FAILED, "the %s writer stores H.264 and H.265 video; the video of %s is %s "
                "(record it as %s)", format.c_str(), src.Shown().c_str(), VideoCodecName(in.videoCodec),
                m->Choices(&FormatInfo::StoresJpeg, false).c_str());
  if (!in.skippedAudio.empty())
    fprintf(stderr, "zrrecord: note: the %s audio of %s is not recorded (G.711, 16-bit PCM and AAC-LC are)\n",
            in.skippedAudio.c_str(), src.Shown().c_str());

  std::string url = "filew://local?format=" + format + "&";
  // Each MP4 fragment on the disk before the next: a power cut loses at most one.
  if (args.Has("sync")) url += "sync=1&";
  IZrInterface* obj = m->getInterface("IZrStreamFileW", url.c_str());
  if (!obj)
    return Fail(EXIT_FAILED, "the %s format is not available in %s", format.c_str(), m->path.c_str());
  IZrStreamFileW* w = static_cast<IZrStreamFileW*>(obj);

  RecordSummary local;
  RecordSummary& sum = summary ? *summary : local;
  sum.inputDesc = Describe(in);
  SegmentWatcher watcher(sum.files, printSegments);
#if defined(ZRTOOL_CATALOG)
  int catalogExit = EXIT_OK;
  std::unique_ptr<CameraCatalog> catalog = OpenRecordCatalog(args, output, format, printSegments, catalogExit);
  if (catalogExit != EXIT_OK) {
    w->Release();
    return catalogExit;
  }
  watcher.catalog = catalog.get();
  // The segment files the writer opens on this thread are this camera's.
  CameraCatalog::Guard catalogThread(catalog.get());
#endif
  w->Attach(&watcher, ZR_HANDLER(SegmentWatcher::OnSignal));

  const bool pictures = f->Lacks(ZR_FORMAT_NO_SEGMENTS);
  int result = pictures ? RecordPictures(w, src, start, output, sum, printSegments)
                        : RecordSegments(w, src, start, args, sum, watcher);

  w->Detach(&watcher, ZR_HANDLER(SegmentWatcher::OnSignal));
  // The JPEG writer's Release never destroys it: its holder does.
  if (w->Release() == 0 && f->Lacks(ZR_FORMAT_HOLDER_DELETES)) delete w;

  const int stoppedBy = g_stopSignal;
  if (stoppedBy && result == EXIT_OK)
    fprintf(stderr, "zrrecord: %s: recording stopped; what was read is recorded\n",
            stoppedBy == SIGINT ? "SIGINT" : "SIGTERM");
  if (result == EXIT_OK && printSegments && pictures) {
    printf("recorded %llu picture%s\n", (unsigned long long)sum.videoPackets,
           sum.videoPackets == 1 ? "" : "s");
  } else if (result == EXIT_OK && printSegments) {
    printf("recorded %llu video and %llu audio packets (%.2f s) into %zu file%s\n",
           (unsigned long long)sum.videoPackets, (unsigned long long)sum.audioPackets,
           sum.mediaSeconds, sum.files.size(), sum.files.size() == 1 ? "" : "s");
  }
  fflush(stdout);
  // The usual status of a command that a signal interrupted.
  if (stoppedBy && result == EXIT_OK) return 128 + stoppedBy;
  // What came is recorded, but the source was lost before the end asked for.
  if (src.Lost() && result == EXIT_OK) return EXIT_FAILED;
  return result;
}

int CheckRecordArgs(const Args& args) {
  std::string error;
  uint32_t v;
  for (const char* key : {"size-mb", "time-s", "reserve-mb"}) {
    if (args.Has(key) && !ParseU32(args.Get(key), v))
      return Fail(EXIT_USAGE, "record: --%s needs a whole number, not \"%s\"", key, args.Get(key).c_str());
  }
  for (const char* key : {"duration", "timeout"}) {
    if (args.Has(key) && (!ParseU32(args.Get(key), v) || v == 0))
      return Fail(EXIT_USAGE, "record: --%s needs a whole number of seconds above 0, not \"%s\"", key,
                  args.Get(key).c_str());
  }
  const bool live = IsLiveInput(args.Positional()[0]);
  for (const char* key : {"timeout", "reconnect", "rtsp-transport", "input-option", "credentials-file"}) {
    if (args.Has(key) && !live)
      return Fail(EXIT_USAGE, "record: --%s applies to a live source (a URL or an .sdp file), "
                  "not to the file %s", key, args.Positional()[0].c_str());
  }
  if (args.Has("rtsp-transport") && args.Get("rtsp-transport") != "tcp" && args.Get("rtsp-transport") != "udp")
    return Fail(EXIT_USAGE, "record: --rtsp-transport is tcp or udp, not \"%s\"", args.Get("rtsp-transport").c_str());
  for (const std::string& kv : args.GetAll("input-option")) {
    if (kv.find('=') == std::string::npos || kv[0] == '=')
      return Fail(EXIT_USAGE, "record: --input-option needs KEY=VALUE, not \"%s\"", kv.c_str());
  }
  if (args.Has("credentials-file") && UrlHasUser(args.Positional()[0]))
    return Fail(EXIT_USAGE, "record: the URL names a user already; give the credentials in one place");
  if (args.Has("realtime") && live)
    return Fail(EXIT_USAGE, "record: --realtime applies to a file; a live source comes at its own pace");
  if (args.Has("start") && live)
    return Fail(EXIT_USAGE, "record: --start does not apply to a live source: its packets are "
                "stamped with the time they arrive");
  if (args.Has("naming") && (!ParseU32(args.Get("naming"), v) || v > 2))
    return Fail(EXIT_USAGE, "record: --naming is 0, 1 or 2, not \"%s\"", args.Get("naming").c_str());
  if (args.Get("naming", "2") == "1" && !args.Has("split"))
    return Fail(EXIT_USAGE, "record: --naming 1 gives the following segments no name of its own: "
                "give --split with it");
  CZrTime t;
  if (args.Has("start") && !ParseTime(args.Get("start"), t))
    return Fail(EXIT_USAGE, "record: --start needs a date-time such as 2024-05-01T10:00:00 "
                "(years 2000 to 2063), not \"%s\"", args.Get("start").c_str());
  // Before anything is opened for writing: the writer would replace INPUT.
  if (SameFile(args.Positional()[0], args.Positional()[1]))
    return Fail(EXIT_USAGE, "record: OUTPUT %s is INPUT %s", args.Positional()[1].c_str(),
                args.Positional()[0].c_str());
  Module* m = LoadedModule();
  if (!m) return EXIT_FAILED;
  // Before anything is written: a file the readers would not take for what it is.
  if (!OutputFormat(*m, args.Positional()[1], args.Get("format"), false, error))
    return Fail(EXIT_USAGE, "record: %s", error.c_str());
  return EXIT_OK;
}

int RecordMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  std::vector<OptionDef> options = {{"format", true}, {"size-mb", true}, {"time-s", true}, {"naming", true},
                                    {"split", false}, {"start", true}, {"duration", true}, {"timeout", true},
                                    {"reconnect", false}, {"realtime", false}, {"sync", false}, {"reserve-mb", true},
                                    {"rtsp-transport", true}, {"input-option", true},
                                    {"credentials-file", true}, {"help", false}};
#if defined(ZRTOOL_CATALOG)
  for (const char* o : {"root", "camera", "catalog", "keep-size", "keep-days", "keep-free", "config"})
    options.push_back({o, true});
  options.push_back({"json", false});
#endif
  if (!args.Parse(argv, options, error))
    return Fail(EXIT_USAGE, "record: %s (see zrrecord record --help)", error.c_str());
#if defined(ZRTOOL_CATALOG)
  if (args.Has("config")) return RecordConfigMain(args);
  if (!ValidateCatalogOptions(args, error)) return Fail(EXIT_USAGE, "record: %s", error.c_str());
#endif
  if (args.Has("help")) {
    fputs(kRecordHelp, stdout);
    return EXIT_OK;
  }
  if (args.Positional().size() != 2)
    return Fail(EXIT_USAGE, "record: needs INPUT and OUTPUT (see zrrecord record --help)");
  int checked = CheckRecordArgs(args);
  if (checked != EXIT_OK) return checked;
  return RunRecord(args, nullptr);
}

}  // namespace zrtool
