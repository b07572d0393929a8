// zrrecord record: outside media into the module's writers.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "commands.h"
#include "media_input.h"
#include "media_input_api.h"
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
    "H.265 and JPEG video and G.711 or 16-bit PCM audio are stored; recording\n"
    "begins at the first video key frame. A line is printed for each closed file.\n"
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
    "                   the moment the stream is recognised for a live source\n"
    "  --reserve-mb N   the free space, in MiB, that the disk check keeps: a\n"
    "                   recording stops with RESULT_DISK_FULL (-22) rather than\n"
    "                   leave less (default 64)\n"
    "  --realtime       hand a file's packets to the writer at their own pace (the\n"
    "                   first at once, each later one when its presentation time\n"
    "                   has come), as a camera would send them\n"
    "\n"
    "A live source is an INPUT with \"://\" (rtsp://, udp://, srt://, ...) or an\n"
    "SDP file describing an RTP stream (.sdp). Its packets are stamped with the\n"
    "wall-clock time at which they arrive, so --start does not apply, and it is\n"
    "recorded until SIGINT or SIGTERM, or for --duration. The packets that\n"
    "libavformat reads to recognise the stream (up to about 5 seconds of it) are\n"
    "not recorded.\n"
    "  --timeout S      a source that sends nothing for S seconds (default 10)\n"
    "                   ends the recording (while the stream is being recognised:\n"
    "                   nothing recognised within S + 5 s). What came is recorded\n"
    "                   and the status is 1, as when the source fails or ends.\n"
    "  --reconnect      when the source goes silent, fails or ends, open it again\n"
    "                   after 1, 2, 4 ... up to 30 seconds instead, and go on into\n"
    "                   the same segments from its next key frame\n"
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

  bool Over() const {
    const int64_t end = endAt;
    return end != 0 && SteadyMs() >= end;
  }
};

int StopRequested(void* ctx) {
  if (g_stopSignal != 0) return 1;
  LiveWatch* watch = static_cast<LiveWatch*>(ctx);
  if (!watch) return 0;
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

  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    if (id != MSG_FILE_CLOSED || !param1) return 0;
    const CZrMsg* msg = static_cast<const CZrMsg*>(param1);
    const char* name = static_cast<const char*>(msg->m_param1);
    const CZrTime* opened = static_cast<const CZrTime*>(msg->m_param2);
    m_files.push_back(name ? name : "");
#if defined(ZRTOOL_CATALOG)
    if (catalog) catalog->OnClosed(name, msg->GetState(), msg->GetError());
#endif
    if (m_print) {
      Progress::ClearLine();
      uint32_t state = msg->GetState();
      printf("closed %s  opened %s  state %u (%s)\n", name ? name : "?",
             opened ? FormatTime(*opened).c_str() : "-", state,
             state == 2 ? "next segment started" : state == 0 ? "writer closed" : "other");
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

// The input of a recording. A live one is stamped with the arrival time, its
// silence is bounded by --timeout, and with --reconnect it is opened again
// after a failure, the recording going on at its next key frame.
class Source {
public:
  Source(const std::string& input, const Args& args) : m_input(input), m_live(IsLiveInput(input)) {
    ParseU32(args.Get("timeout", "10"), m_timeoutS);
    uint32_t d = 0;
    if (ParseU32(args.Get("duration", "0"), d)) m_durationMs = (int64_t)d * 1000;
    m_reconnect = args.Has("reconnect");
    m_realtime = args.Has("realtime") && !m_live;
  }

  // True when the recording ended because the source went silent, failed or
  // ended without --reconnect: the command then fails.
  bool Lost() const { return m_lost; }
  MediaInput& Input() { return *m_in; }
  double Fraction() const { return m_in ? m_in->Fraction() : 0; }

  // Opens the input; with --reconnect a live source that cannot be opened
  // is tried again until it opens or the recording is stopped.
  bool Open(std::string& error) {
    if (OpenOnce(error)) return true;
    if (!m_live || !m_reconnect || Stopped()) return false;
    Report(error);
    return Reconnect();
  }

  // Where the recording's packets are stamped from: now for a live source.
  void StartClock(CZrTime& start) {
    if (m_live) {
      start.FillCurrentTime(false);
      if (m_durationMs) m_watch.endAt = SteadyMs() + m_durationMs;
    }
    m_startMs = start.GetMilliseconds();
  }

  // True when the packet lies at or after the end that --duration sets.
  bool PastDuration(const CPacket* p) const {
    return m_durationMs != 0 && (int64_t)p->FrameGetTimeStamp() - m_startMs >= m_durationMs;
  }

  MediaInput::Status Next(const CZrTime& start, CPacket*& out, std::string& error) {
    for (;;) {
      if (!m_live) {
        MediaInput::Status st = m_in->Next(start, out, error);
        if (st == MediaInput::PACKET && m_realtime) Pace(out);
        return st;
      }
      m_watch.silenceAt = SteadyMs() + (int64_t)m_timeoutS * 1000;
      MediaInput::Status st = m_in->Next(start, out, error);
      m_watch.silenceAt = 0;
      if (st == MediaInput::PACKET) {
        // After a new connection, the pictures before its first key frame
        // refer to pictures the recording does not have.
        if (m_waitKey && out->FrameGetType() != ZR_FRAME_VIDEO_KEY && out->FrameGetType() != ZR_FRAME_JPEG) {
          out->Release();
          out = nullptr;
          continue;
        }
        m_waitKey = false;
        m_backoffS = 1;
        StampArrival(out);
        return st;
      }
      if (Stopped()) return MediaInput::END;
      if (m_watch.silent) {
        error = "no data from " + m_input + " for " + std::to_string(m_timeoutS) + " s";
      } else if (st == MediaInput::END) {
        error = m_input + " ended the stream";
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
  bool Stopped() const { return g_stopSignal != 0 || m_watch.Over(); }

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
      if (wait <= 0 || g_stopSignal != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(wait < 50 ? wait : 50));
    }
  }

  static void Report(const std::string& text) {
    Progress::ClearLine();
    fprintf(stderr, "zrrecord: %s\n", text.c_str());
  }

  bool OpenOnce(std::string& error) {
    m_in.reset(new MediaInput);
    m_watch.silent = false;
    if (m_live) m_watch.silenceAt = SteadyMs() + (int64_t)m_timeoutS * 1000 + kRecogniseMs;
    m_in->SetInterrupt(&StopRequested, &m_watch);
    bool ok = m_in->Open(m_input, error);
    m_watch.silenceAt = 0;
    if (!ok && m_watch.silent)
      error = "no stream recognised from " + m_input + " within " +
              std::to_string(m_timeoutS + kRecogniseMs / 1000) + " s";
    return ok;
  }

  // Closes the input, waits the back-off and opens it again, as often as it
  // takes. False when the recording was stopped meanwhile.
  bool Reconnect() {
    for (;;) {
      m_in.reset();
      Report("connecting to " + m_input + " again in " + std::to_string(m_backoffS) + " s");
      const int64_t until = SteadyMs() + (int64_t)m_backoffS * 1000;
      while (!Stopped() && SteadyMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (Stopped()) return false;
      m_backoffS = m_backoffS * 2 > 30 ? 30 : m_backoffS * 2;
      std::string error;
      if (OpenOnce(error)) {
        m_waitKey = true;
        Report("connected to " + m_input + " again");
        return true;
      }
      if (Stopped()) return false;
      Report(error);
    }
  }

  // Live packets carry the time they arrived, never earlier than the one
  // before (the wall clock may be set back).
  void StampArrival(CPacket* p) {
    CZrTime now;
    now.FillCurrentTime(false);
    int64_t ms = now.GetMilliseconds();
    if (ms < m_lastMs) {
      now = m_last;
      ms = m_lastMs;
    }
    m_last = now;
    m_lastMs = ms;
    p->FrameSetTime(now);
    p->FrameSetTimeStamp((uint64_t)ms);
  }

  std::string m_input;
  bool m_live;
  uint32_t m_timeoutS = 10;
  int64_t m_durationMs = 0;
  bool m_reconnect = false;
  bool m_realtime = false;
  bool m_paceSet = false;
  int64_t m_paceSteadyMs = 0;  // steady ms at which the file's time 0 is due
  std::unique_ptr<MediaInput> m_in;
  LiveWatch m_watch;
  uint32_t m_backoffS = 1;  // the next wait before opening again
  bool m_waitKey = false;   // a new connection: drop up to its first key frame
  bool m_lost = false;
  CZrTime m_last;           // the last arrival stamp
  int64_t m_lastMs = 0;     // and its milliseconds
  int64_t m_startMs = 0;    // the start of the recording's time line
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
  while (!g_stopSignal) {
    PacketRef pkt;
    MediaInput::Status st = in.Next(start, pkt.p, error);
    if (st == MediaInput::END) break;
    if (st == MediaInput::FAILED && g_stopSignal) break;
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

int RecordSegments(IZrStreamFileW* w, Source& in, const CZrTime& start, const Args& args,
                   RecordSummary& sum, SegmentWatcher& watcher) {
  std::string output = args.Positional()[1];
  uint32_t sizeMb = 0, timeS = 0, naming = 2;
  ParseU32(args.Get("size-mb", "0"), sizeMb);
  ParseU32(args.Get("time-s", "0"), timeS);
  ParseU32(args.Get("naming", "2"), naming);
  if (args.Has("split")) w->SetSplit(1);
  errno = 0;
  int r = w->Open(output.c_str(), sizeMb, timeS, naming);
  if (r != 0)
    return Fail(EXIT_FAILED, "cannot open %s: %s%s", output.c_str(), ResultText(r).c_str(),
                r == RESULT_OPEN_FAILED && errno == EBUSY ? ": the name is in use by another recording" : "");

  Progress bar("recording", 1.0);
  std::string error;
  int result = EXIT_OK;
  const uint64_t startMs = (uint64_t)start.GetMilliseconds();  // one local-time conversion
  bool started = false;  // the writer took a key frame
  while (!g_stopSignal) {
    PacketRef pkt;
    MediaInput::Status st = in.Next(start, pkt.p, error);
    if (st == MediaInput::END || (st == MediaInput::FAILED && g_stopSignal)) break;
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
    (void)watcher;
    r = w->WriteFrame(pkt.p);
#endif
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
    double s = (double)(ts - startMs) / 1000.0;
    if (s > sum.mediaSeconds) sum.mediaSeconds = s;
    if (bar.Due()) bar.Update(in.Fraction());
  }
  bar.Finish();
  r = w->Close();
  if (r != 0 && result == EXIT_OK)
    result = Fail(EXIT_FAILED, "closing %s failed: %s",
                  sum.files.empty() ? output.c_str() : sum.files.back().c_str(), ResultText(r).c_str());
  return result;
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

  StopSignals stopSignals;
  Source src(input, args);
  if (!src.Open(error)) {
    if (g_stopSignal) return 128 + g_stopSignal;
    return Fail(EXIT_FAILED, "%s", error.c_str());
  }
  src.StartClock(start);
  MediaInput& in = src.Input();
  if (f->Lacks(ZR_FORMAT_PICTURES_ONLY) && in.videoCodec != ZR_CODEC_JPEG)
    return Fail(EXIT_FAILED, "the %s writer stores JPEG pictures; the video of %s is %s", format.c_str(),
                input.c_str(), VideoCodecName(in.videoCodec));
  // JPEG pictures would give a file without a track.
  if (f->Lacks(ZR_FORMAT_NO_JPEG_VIDEO) && in.videoCodec == ZR_CODEC_JPEG)
    return Fail(EXIT_FAILED, "the %s writer stores H.264 and H.265 video; the video of %s is %s "
                "(record it as %s)", format.c_str(), input.c_str(), VideoCodecName(in.videoCodec),
                m->Choices(&FormatInfo::StoresJpeg, false).c_str());
  if (!in.skippedAudio.empty())
    fprintf(stderr, "zrrecord: note: the %s audio of %s is not recorded (G.711 and 16-bit PCM are)\n",
            in.skippedAudio.c_str(), input.c_str());

  std::string url = "filew://local?format=" + format + "&";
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

int RecordMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  std::vector<OptionDef> options = {{"format", true}, {"size-mb", true}, {"time-s", true}, {"naming", true},
                                    {"split", false}, {"start", true}, {"duration", true}, {"timeout", true},
                                    {"reconnect", false}, {"realtime", false}, {"reserve-mb", true},
                                    {"help", false}};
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
  for (const char* key : {"timeout", "reconnect"}) {
    if (args.Has(key) && !live)
      return Fail(EXIT_USAGE, "record: --%s applies to a live source (a URL or an .sdp file), "
                  "not to the file %s", key, args.Positional()[0].c_str());
  }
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
  return RunRecord(args, nullptr);
}

}  // namespace zrtool
