// zrrecord record: outside media into the module's writers.
#include <signal.h>

#include <cstring>

#include "commands.h"
#include "media_input.h"
#include "module_loader.h"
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
    "decoded), an index at its end and a side index file OUTPUT.idx beside it.\n"
    "A segment also ends at a key frame before it reaches 2 GiB.\n"
    "\n"
    "MP4 (--format mp4 or OUTPUT ending in .mp4): each segment is an MP4 file\n"
    "with its H.264 (avc1) or H.265 (hev1) video and its A-law or mu-law audio;\n"
    "16-bit PCM becomes AAC (8000 Hz mono). A key frame of another video codec\n"
    "starts a new segment, and the following segments are named by the time of\n"
    "day whatever --naming says (--split names them OUTPUT_1, OUTPUT_2, ...).\n"
    "\n"
    "  --format dav|avi|mp4|jpg  the writer (default: OUTPUT's extension, else dav);\n"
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
    "                   is stamped with it plus its presentation time\n"
    "\n"
    "OUTPUT may not be INPUT. On SIGINT or SIGTERM the writer is closed as at the\n"
    "end (the open segment is announced and the summary printed) and the exit\n"
    "status is 130 or 143.\n";

namespace {

// The signal that asked the recording to stop, 0 while none did.
volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int sig) { g_stopSignal = sig; }

int StopRequested(void*) { return g_stopSignal != 0; }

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
int RecordPictures(IZrStreamFileW* w, MediaInput& in, const CZrTime& start,
                   const std::string& output, RecordSummary& sum, bool print) {
  Progress bar("recording", 1.0);
  std::string error;
  while (!g_stopSignal) {
    PacketRef pkt;
    MediaInput::Status st = in.Next(start, pkt.p, error);
    if (st == MediaInput::END) break;
    if (st == MediaInput::FAILED && g_stopSignal) break;
    if (st == MediaInput::FAILED) return Fail(EXIT_FAILED, "%s", error.c_str());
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

int RecordSegments(IZrStreamFileW* w, MediaInput& in, const CZrTime& start, const Args& args,
                   RecordSummary& sum) {
  std::string output = args.Positional()[1];
  uint32_t sizeMb = 0, timeS = 0, naming = 2;
  ParseU32(args.Get("size-mb", "0"), sizeMb);
  ParseU32(args.Get("time-s", "0"), timeS);
  ParseU32(args.Get("naming", "2"), naming);
  if (args.Has("split")) w->SetSplit(1);
  int r = w->Open(output.c_str(), sizeMb, timeS, naming);
  if (r != 0) return Fail(EXIT_FAILED, "cannot open %s: %s", output.c_str(), ResultText(r).c_str());

  Progress bar("recording", 1.0);
  std::string error;
  int result = EXIT_OK;
  const uint64_t startMs = (uint64_t)start.GetMilliseconds();  // one local-time conversion
  while (!g_stopSignal) {
    PacketRef pkt;
    MediaInput::Status st = in.Next(start, pkt.p, error);
    if (st == MediaInput::END || (st == MediaInput::FAILED && g_stopSignal)) break;
    if (st == MediaInput::FAILED) {
      bar.Finish();
      result = Fail(EXIT_FAILED, "%s", error.c_str());
      break;
    }
    bool video = pkt.p->FrameIsVideo();
    uint64_t ts = pkt.p->FrameGetTimeStamp();
    r = w->WriteFrame(pkt.p);
    if (r != 0) {
      bar.Finish();
      result = Fail(EXIT_FAILED, "recording into %s failed at the packet of %s: %s",
                    sum.files.empty() ? output.c_str() : "the next segment",
                    FormatTime(pkt.p->FrameGetTime()).c_str(), ResultText(r).c_str());
      break;
    }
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
  std::string format = args.Get("format", FormatOfPath(output));
  if (format.empty()) format = "dav";

  CZrTime start;
  if (args.Has("start")) {
    ParseTime(args.Get("start"), start);
  } else {
    start.FillCurrentTime(false);
    start.millisecond = 0;
  }

  StopSignals stopSignals;
  MediaInput in;
  in.SetInterrupt(&StopRequested, nullptr);
  std::string error;
  if (!in.Open(input, error)) {
    if (g_stopSignal) return 128 + g_stopSignal;
    return Fail(EXIT_FAILED, "%s", error.c_str());
  }
  if (format == "jpg" && in.videoCodec != ZR_CODEC_JPEG)
    return Fail(EXIT_FAILED, "the jpg writer stores JPEG pictures; the video of %s is %s",
                input.c_str(), VideoCodecName(in.videoCodec));
  if (!in.skippedAudio.empty())
    fprintf(stderr, "zrrecord: note: the %s audio of %s is not recorded (G.711 and 16-bit PCM are)\n",
            in.skippedAudio.c_str(), input.c_str());

  Module* m = LoadedModule();
  if (!m) return EXIT_FAILED;
  std::string url = "filew://local?format=" + format + "&";
  IZrInterface* obj = m->getInterface("IZrStreamFileW", url.c_str());
  if (!obj)
    return Fail(EXIT_FAILED, "the %s format is not available in %s", format.c_str(), m->path.c_str());
  IZrStreamFileW* w = static_cast<IZrStreamFileW*>(obj);

  RecordSummary local;
  RecordSummary& sum = summary ? *summary : local;
  sum.inputDesc = Describe(in);
  SegmentWatcher watcher(sum.files, printSegments);
  w->Attach(&watcher, ZR_HANDLER(SegmentWatcher::OnSignal));

  int result = format == "jpg" ? RecordPictures(w, in, start, output, sum, printSegments)
                               : RecordSegments(w, in, start, args, sum);

  w->Detach(&watcher, ZR_HANDLER(SegmentWatcher::OnSignal));
  // The JPEG writer's Release never destroys it: its holder does.
  bool holderDeletes = format == "jpg";
  if (w->Release() == 0 && holderDeletes) delete w;

  const int stoppedBy = g_stopSignal;
  if (stoppedBy && result == EXIT_OK)
    fprintf(stderr, "zrrecord: %s: recording stopped; what was read is recorded\n",
            stoppedBy == SIGINT ? "SIGINT" : "SIGTERM");
  if (result == EXIT_OK && printSegments && holderDeletes) {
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
  return result;
}

int RecordMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  if (!args.Parse(argv, {{"format", true}, {"size-mb", true}, {"time-s", true}, {"naming", true},
                         {"split", false}, {"start", true}, {"help", false}},
                  error))
    return Fail(EXIT_USAGE, "record: %s (see zrrecord record --help)", error.c_str());
  if (args.Has("help")) {
    fputs(kRecordHelp, stdout);
    return EXIT_OK;
  }
  if (args.Positional().size() != 2)
    return Fail(EXIT_USAGE, "record: needs INPUT and OUTPUT (see zrrecord record --help)");
  uint32_t v;
  for (const char* key : {"size-mb", "time-s"}) {
    if (args.Has(key) && !ParseU32(args.Get(key), v))
      return Fail(EXIT_USAGE, "record: --%s needs a whole number, not \"%s\"", key, args.Get(key).c_str());
  }
  if (args.Has("naming") && (!ParseU32(args.Get("naming"), v) || v > 2))
    return Fail(EXIT_USAGE, "record: --naming is 0, 1 or 2, not \"%s\"", args.Get("naming").c_str());
  if (args.Get("naming", "2") == "1" && !args.Has("split"))
    return Fail(EXIT_USAGE, "record: --naming 1 gives the following segments no name of its own: "
                "give --split with it");
  if (args.Has("format") && !IsKnownFormat(args.Get("format")))
    return Fail(EXIT_USAGE, "record: --format is %s, not \"%s\"", FormatChoices(false, false).c_str(),
                args.Get("format").c_str());
  CZrTime t;
  if (args.Has("start") && !ParseTime(args.Get("start"), t))
    return Fail(EXIT_USAGE, "record: --start needs a date-time such as 2024-05-01T10:00:00 "
                "(years 2000 to 2063), not \"%s\"", args.Get("start").c_str());
  // Before anything is opened for writing: the writer would replace INPUT.
  if (SameFile(args.Positional()[0], args.Positional()[1]))
    return Fail(EXIT_USAGE, "record: OUTPUT %s is INPUT %s", args.Positional()[1].c_str(),
                args.Positional()[0].c_str());
  return RunRecord(args, nullptr);
}

}  // namespace zrtool
