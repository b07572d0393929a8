// zrrecord convert and repair: a recording played through the module's
// reader, as fast as it comes, into the module's writer of another (or the
// same) format.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "commands.h"
#include "repair_mp4.h"
#include "module_loader.h"
#include "zr_msg.h"
#include "zr_fs.h"
#include "zr_record.h"

namespace zrtool {

const char kConvertHelp[] =
    "usage: zrrecord convert IN OUT [options]\n"
    "\n"
    "Plays the recording IN (.dav, .avi or .mp4) with the module's reader and\n"
    "writes its packets, as fast as they come, with the writer of OUT's format:\n"
    "an export of a clip to MP4, a change of container, or the repair of a file\n"
    "that a recorder left unfinished. IN is never written.\n"
    "\n"
    "  --format dav|avi|mp4  the writer (default: OUT's extension, which must be\n"
    "                   that of the format: .dav, .avi or .mp4)\n"
    "  --from ISO8601   begin at the key frame at or before this date-time\n"
    "  --len S          the packets of S seconds from --from (or from IN's start)\n"
    "  --size-mb N      a new segment once N MiB are written (default: none)\n"
    "  --time-s N       a new segment after N seconds (default: none)\n"
    "  --split          name the following segments OUT_1, OUT_2, ...\n"
    "  --reserve-mb N   the free space, in MiB, that the disk check keeps: the\n"
    "                   conversion stops with RESULT_DISK_FULL (-22) rather than\n"
    "                   leave less (default 64)\n"
    "  --clock recorded read an AVI IN on the time line of its recording time\n"
    "                   (which its writer states), for --from and the packets\n"
    "\n"
    "AVI and MP4 recordings carry no date: their readers place them on a time\n"
    "line that starts at 2000-01-01T00:00:00, and --from is read on it.\n";

const char kRepairHelp[] =
    "usage: zrrecord repair FILE.avi | FILE.mp4\n"
    "\n"
    "Rescues an AVI recording that was never finished (a power cut, a killed\n"
    "recorder): every whole frame it holds is written into a complete AVI file,\n"
    "FILE.repaired.avi, beside it. FILE.avi itself is not touched.\n"
    "An MP4 recording left fragmented (a killed recorder, or another writer's\n"
    "fragmented file) is finalised into a plain MP4, FILE.repaired.mp4, with\n"
    "every whole sample and its times.\n";

namespace {

// Whether an H.264 or H.265 key frame holds a sequence parameter set, without
// which a writer of sample tables makes no video track.
bool HasSequenceParameterSet(const CPacket* p) {
  const bool h265 = p->FrameIsH265();
  if (!h265 && !p->FrameIsH264()) return true;  // other video: nothing to look for
  const uint8_t* d = p->FrameGetData();
  const uint32_t n = p->FrameGetLength();
  for (uint32_t i = 0; i + 3 < n; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    const uint8_t h = d[i + 3];
    if (h265 ? ((h >> 1) & 63) == 33 : (h & 31) == 7) return true;
  }
  return false;
}

// Takes the reader's packets on its playback thread and hands them to the
// writer, counting what it wrote and what the writer refused.
class Converter : public CZrObject {
public:
  IZrStreamFileW* writer = nullptr;
  IZrStream* reader = nullptr;
  int64_t startMs = 0;  // media time origin, for the progress bar
  // A clip begins at the key frame at or before `from` (KeyFrameSearch);
  // awaitKey: the last seek is made, its key frame begins the clip.
  bool positioning = false, awaitKey = false;
  KeyFrameSearch search;
  CZrTime windowEnd;  // --len: the first packet after it ends the clip

  // What the writer kept: from the first key frame it took, as it drops
  // every packet before one.
  uint64_t packets = 0, videoFrames = 0, audioPackets = 0, bytes = 0;
  uint64_t beforeKey = 0;           // packets taken before the first key frame
  bool started = false;             // a key frame was taken
  bool parameterSets = false;       // a key frame carried its SPS (H.264, H.265)
  std::map<int, uint64_t> refused;  // result code -> packets
  uint64_t otherVideo = 0;          // video of a codec no writer takes (its packets carry none)
  // Sound that a file stores ahead of its first picture (GStreamer's
  // avimux puts half a second of it there): held until the writer takes
  // the first key frame, then handed over behind it where it is not older.
  std::vector<CPacket*> heldAudio;
  static constexpr size_t kMaxHeldAudio = 1024;

  ~Converter() {
    for (CPacket* a : heldAudio) a->Release();
  }
  int fatal = 0;                    // a write failure that ends the conversion
  std::string fatalAt;
  std::atomic<int64_t> doneMs{0};

  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    if (m_done.load()) return 0;
    if (id != MSG_STREAM_END && (id != MSG_STREAM_FRAME || !param1)) return 0;
    CPacket* p = id == MSG_STREAM_FRAME ? static_cast<CPacket*>(param1) : nullptr;
    if (positioning || awaitKey) {
      const bool key = p && (p->FrameGetType() == ZR_FRAME_VIDEO_KEY || p->FrameGetType() == ZR_FRAME_JPEG);
      if (p && !key) return 0;  // not a place to begin
      if (awaitKey) {
        awaitKey = false;
      } else if (p || positioning) {
        CZrTime next;
        bool here = false;
        if (search.Next(p != nullptr, p ? p->FrameGetTime() : CZrTime(), &next, &here)) {
          reader->Seek(&next);
          return 0;
        }
        positioning = false;
        if (!here) {
          awaitKey = true;
          reader->Seek(&next);
          return 0;
        }
      }
    }
    if (!p || (!windowEnd.IsEmpty() && p->FrameGetTime() > windowEnd)) {
      Finish();
      return 0;
    }
    const uint8_t type = p->FrameGetType();
    if ((type == ZR_FRAME_VIDEO || type == ZR_FRAME_VIDEO_KEY) && !p->FrameIsH264() && !p->FrameIsH265()) {
      // Not handed over as a picture of a codec the writer would name.
      ++otherVideo;
      return 0;
    }
    if (!started && p->FrameIsAudio() && heldAudio.size() < kMaxHeldAudio) {
      p->AddRef();
      heldAudio.push_back(p);
      return 0;
    }
    CPacket* arg = p;
    int r = writer->WriteFrame(arg);
    if (r == 0) {
      if (p->FrameIsKey()) {
        started = true;
        if (!parameterSets) parameterSets = HasSequenceParameterSet(p);
      }
      if (!started) {
        ++beforeKey;
        return 0;
      }
      ++packets;
      if (p->FrameIsVideo()) ++videoFrames;
      else if (p->FrameIsAudio()) ++audioPackets;
      bytes += p->FrameGetLength();
      if (!heldAudio.empty()) HandOverHeldAudio(p->FrameGetTime());
    } else if (r == RESULT_WRITE_FAILED || r == RESULT_DISK_FULL || r == RESULT_NOT_READY ||
               r == RESULT_OPEN_FAILED) {
      // The output cannot take more: keep what was written and stop.
      fatal = r;
      fatalAt = FormatTime(p->FrameGetTime());
      Finish();
      return 0;
    } else {
      ++refused[r];
    }
    int64_t ms = p->FrameGetTime().GetMilliseconds() - startMs;
    if (ms > doneMs.load()) doneMs.store(ms);
    return 0;
  }

  // The sound held before the first key frame, at `keyTime` or later.
  void HandOverHeldAudio(const CZrTime& keyTime) {
    for (CPacket* a : heldAudio) {
      CPacket* arg = a;
      if (a->FrameGetTime() < keyTime || writer->WriteFrame(arg) != 0) {
        ++beforeKey;
      } else {
        ++packets;
        ++audioPackets;
        bytes += a->FrameGetLength();
      }
      a->Release();
    }
    heldAudio.clear();
  }

  void Wait(Progress& bar) {
    std::unique_lock<std::mutex> lock(m_mu);
    while (!m_done.load()) {
      // The time limit wakes the loop to redraw the bar even when nothing is signalled.
      // Milliseconds become seconds because the bar's total is in seconds.
      m_cv.wait_for(lock, std::chrono::milliseconds(100));
      bar.Update((double)doneMs.load() / 1000.0);
    }
  }

  void Finish() {
    // Changing m_done under the mutex keeps the notification from falling between Wait's test of
    // the flag and its sleep.
    std::lock_guard<std::mutex> lock(m_mu);
    m_done.store(true);
    m_cv.notify_all();
  }

private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::atomic<bool> m_done{false};
};

// Prints each segment the writer announces closed.
class ClosedWatcher : public CZrObject {
public:
  std::vector<std::string> files;
  std::vector<int32_t> errors;
  // The name is copied into a string of its own. A missing name is stored as "", so files still
  // holds one entry for each announcement, and its size is the segment count that RunConvert
  // reports.
  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    if (id != MSG_FILE_CLOSED || !param1) return 0;
    const CZrMsg* msg = static_cast<const CZrMsg*>(param1);
    const char* name = static_cast<const char*>(msg->m_param1);
    files.push_back(name ? name : "");
    errors.push_back(msg->GetError());
    Progress::ClearLine();
    if (msg->GetError() != 0)
      printf("closed %s  with an error: %s\n", name ? name : "?", ResultText(msg->GetError()).c_str());
    else
      printf("closed %s\n", name ? name : "?");
    fflush(stdout);
    return 0;
  }
};


}  // namespace

int RunConvert(const Args& args) {
  const std::string& input = args.Positional()[0];
  const std::string& output = args.Positional()[1];
  Module* m = LoadedModule();
  if (!m) return EXIT_FAILED;
  const FormatInfo* in = m->OfPath(input);
  if (!in || !in->Reads())
    return Fail(EXIT_FAILED, "cannot tell the format of %s (%s)", input.c_str(),
                m->Choices(&FormatInfo::Reads, true).c_str());
  const std::string inFormat = in->name;
  std::string error;
  const FormatInfo* out = OutputFormat(*m, output, args.Get("format"), true, error);
  if (!out) return Fail(EXIT_USAGE, "convert: %s", error.c_str());
  const std::string outFormat = out->name;
  uint32_t reserveMb = 64;
  if (ParseU32(args.Get("reserve-mb", "64"), reserveMb)) ZrFSSetDiskReserve((uint64_t)reserveMb << 20);
  // Before anything is opened for writing: the writer would replace IN.
  if (SameFile(input, output))
    return Fail(EXIT_USAGE, "%s is the input; give another output", output.c_str());
  const bool recordedClock = args.Get("clock") == "recorded";
  std::string url;
  if (!ReaderUrl(input, inFormat, url, recordedClock))
    return Fail(EXIT_FAILED, "%s cannot be named in a reader URL (it holds \"&from=\" or \"&len=\")",
                input.c_str());

  CZrTime fileStart, fileEnd;
  uint8_t videoCodec = 0;
  {
    Recording rec;
    if (!DescribeFile(*m, input, inFormat, rec, error, recordedClock))
      return Fail(EXIT_FAILED, "%s", error.c_str());
    fileStart = rec.start;
    fileEnd = rec.end;
    videoCodec = rec.videoCodec;
  }
  if (out->Lacks(ZR_FORMAT_NO_JPEG_VIDEO) && videoCodec == ZR_CODEC_JPEG)
    return Fail(EXIT_FAILED, "the %s writer stores H.264 and H.265 video; the video of %s is %s "
                "(convert it to %s)", outFormat.c_str(), input.c_str(), VideoCodecName(videoCodec),
                m->Choices(&FormatInfo::StoresJpeg, false).c_str());
  CZrTime from;
  if (args.Has("from")) ParseTime(args.Get("from"), from);
  if (!from.IsEmpty() && from > fileEnd)
    return Fail(EXIT_FAILED, "--from %s is after the end of %s (%s)", FormatTime(from).c_str(),
                input.c_str(), FormatTime(fileEnd).c_str());
  // The window of --len ends one second after from + len, as a reader's
  // window does; it is kept here rather than in the reader's URL, whose
  // reader stops for good at its end, so that the positioning at the key
  // frame before --from may seek past it and back.
  CZrTime windowEnd;
  if (args.Has("len")) {
    if (from.IsEmpty()) from = fileStart;
    uint32_t lenS = 0;
    ParseU32(args.Get("len"), lenS);
    windowEnd = from;
    windowEnd.Add(((int64_t)lenS + 1) * 1000);
  }

  IZrInterface* robj = m->getInterface("IZrStreamFileR", url.c_str());
  if (!robj)
    return Fail(EXIT_FAILED, "the %s format is not available in %s", inFormat.c_str(), m->path.c_str());
  IZrStream* reader = static_cast<IZrStream*>(robj);
  std::string wurl = "filew://local?format=" + outFormat + "&";
  IZrInterface* wobj = m->getInterface("IZrStreamFileW", wurl.c_str());
  if (!wobj) {
    reader->Release();
    return Fail(EXIT_FAILED, "the %s format is not available in %s", outFormat.c_str(), m->path.c_str());
  }
  IZrStreamFileW* writer = static_cast<IZrStreamFileW*>(wobj);

  ClosedWatcher watcher;
  writer->Attach(&watcher, ZR_HANDLER(ClosedWatcher::OnSignal));
  uint32_t sizeMb = 0, timeS = 0;
  ParseU32(args.Get("size-mb", "0"), sizeMb);
  ParseU32(args.Get("time-s", "0"), timeS);
  if (args.Has("split")) writer->SetSplit(1);
  errno = 0;
  int r = writer->Open(output.c_str(), sizeMb, timeS, 2);
  if (r != 0) {
    const bool busy = r == RESULT_OPEN_FAILED && errno == EBUSY;
    writer->Detach(&watcher, ZR_HANDLER(ClosedWatcher::OnSignal));
    writer->Release();
    reader->Release();
    return Fail(EXIT_FAILED, "cannot open %s: %s%s", output.c_str(), ResultText(r).c_str(),
                busy ? ": the name is in use by another recording" : "");
  }

  Converter conv;
  conv.writer = writer;
  conv.reader = reader;
  conv.windowEnd = windowEnd;
  CZrTime origin = from.IsEmpty() ? fileStart : from;
  conv.startMs = origin.GetMilliseconds();
  reader->Attach(&conv, ZR_HANDLER(Converter::OnSignal));
  bool seek = !from.IsEmpty();
  if (seek) {
    reader->Pause();
    conv.positioning = true;
    conv.search.Start(from, fileStart);
  }
  CZrUrl source(url.c_str());
  int result = EXIT_OK;
  r = reader->Open(&source);
  if (r != 0) {
    result = Fail(EXIT_FAILED, "cannot open %s: %s", input.c_str(), ResultText(r).c_str());
  } else {
    if (seek) {
      reader->Seek(&from);
      reader->Resume();
    }
    double total = 0;
    CZrTime stop = fileEnd;
    if (args.Has("len")) {
      uint32_t len = 0;
      ParseU32(args.Get("len"), len);
      CZrTime e = origin;
      e.Add((int64_t)len * 1000);
      if (e < stop) stop = e;
    }
    total = (double)(stop.GetMilliseconds() - origin.GetMilliseconds()) / 1000.0;
    Progress bar("converting", total > 0 ? total : 1.0);
    conv.Wait(bar);
    bar.Finish();
    reader->Close();
  }
  reader->Detach(&conv, ZR_HANDLER(Converter::OnSignal));
  reader->Release();
  if (conv.otherVideo > 0)
    fprintf(stderr, "zrrecord: the video of %s is not H.264, H.265 or Motion JPEG: its %llu frames are not converted\n",
            input.c_str(), (unsigned long long)conv.otherVideo);
  int cr = writer->Close();
  writer->Detach(&watcher, ZR_HANDLER(ClosedWatcher::OnSignal));
  writer->Release();

  if (result == EXIT_OK && conv.fatal != 0)
    result = Fail(EXIT_FAILED, "writing %s failed at the packet of %s: %s; what came before is kept",
                  watcher.files.empty() ? output.c_str() : watcher.files.back().c_str(),
                  conv.fatalAt.c_str(), ResultText(conv.fatal).c_str());
  if (result == EXIT_OK && cr != 0)
    result = Fail(EXIT_FAILED, "closing %s failed: %s",
                  watcher.files.empty() ? output.c_str() : watcher.files.back().c_str(),
                  ResultText(cr).c_str());
  // A conversion that leaves no recording behind is no conversion.
  if (result == EXIT_OK && conv.packets == 0) {
    result = Fail(EXIT_FAILED, "nothing of %s was written: %s", input.c_str(),
                  conv.beforeKey > 0 ? "the writer begins at a key frame, and none came"
                                     : "the reader delivered no packet");
  } else if (result == EXIT_OK) {
    bool any = IsCharDevice(output);  // a sink keeps nothing to look at
    for (const std::string& f : watcher.files) {
      Recording rec;
      std::string why;
      if (DescribeFile(*m, f, outFormat, rec, why)) any = true;
    }
    if (!any)
      result = Fail(EXIT_FAILED, "%s holds no recording of what was written: %s",
                    watcher.files.empty() ? output.c_str() : watcher.files[0].c_str(),
                    !conv.parameterSets ? "the key frames of the input carry no parameter sets (SPS, PPS)"
                                        : "the writer kept none of its packets");
  }
  if (result == EXIT_OK || (conv.fatal != 0 && conv.packets > 0))
    printf("converted %llu packets (%llu video frames, %llu audio packets, %llu bytes) into %zu segment%s\n",
           (unsigned long long)conv.packets, (unsigned long long)conv.videoFrames,
           (unsigned long long)conv.audioPackets, (unsigned long long)conv.bytes, watcher.files.size(),
           watcher.files.size() == 1 ? "" : "s");
  for (const auto& kv : conv.refused)
    printf("refused by the writer: %llu packet%s, %s\n", (unsigned long long)kv.second,
           kv.second == 1 ? "" : "s", ResultText(kv.first).c_str());
  return result;
}

namespace {

bool ValidateCommon(const Args& args, const char* cmd) {
  uint32_t v;
  for (const char* key : {"size-mb", "time-s", "len", "reserve-mb"}) {
    if (args.Has(key) && !ParseU32(args.Get(key), v)) {
      Fail(EXIT_USAGE, "%s: --%s needs a whole number, not \"%s\"", cmd, key, args.Get(key).c_str());
      return false;
    }
  }
  CZrTime t;
  if (args.Has("from") && !ParseTime(args.Get("from"), t)) {
    Fail(EXIT_USAGE, "%s: --from needs a date-time such as 2024-05-01T10:00:00, not \"%s\"", cmd,
         args.Get("from").c_str());
    return false;
  }
  return true;
}

}  // namespace

int ConvertMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  if (!args.Parse(argv, {{"format", true}, {"from", true}, {"len", true}, {"size-mb", true},
                         {"time-s", true}, {"split", false}, {"reserve-mb", true}, {"clock", true},
                         {"help", false}},
                  error))
    return Fail(EXIT_USAGE, "convert: %s (see zrrecord convert --help)", error.c_str());
  if (args.Has("clock") && args.Get("clock") != "recorded" && args.Get("clock") != "file")
    return Fail(EXIT_USAGE, "convert: --clock takes recorded or file, not \"%s\"", args.Get("clock").c_str());
  if (args.Has("help")) {
    fputs(kConvertHelp, stdout);
    return EXIT_OK;
  }
  if (args.Positional().size() != 2)
    return Fail(EXIT_USAGE, "convert: needs IN and OUT (see zrrecord convert --help)");
  if (!ValidateCommon(args, "convert")) return EXIT_USAGE;
  return RunConvert(args);
}

int RepairMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  if (!args.Parse(argv, {{"help", false}}, error))
    return Fail(EXIT_USAGE, "repair: %s (see zrrecord repair --help)", error.c_str());
  if (args.Has("help")) {
    fputs(kRepairHelp, stdout);
    return EXIT_OK;
  }
  if (args.Positional().size() != 1)
    return Fail(EXIT_USAGE, "repair: needs one FILE.avi (see zrrecord repair --help)");
  std::string input = args.Positional()[0];
  std::string ext = input.size() > 4 ? input.substr(input.size() - 4) : "";
  for (char& c : ext) c = (char)tolower((unsigned char)c);
  if (ext == ".mp4") return RepairMp4(input, input.substr(0, input.size() - 4) + ".repaired.mp4");
  if (ext != ".avi")
    return Fail(EXIT_USAGE, "repair: takes an .avi or .mp4 recording, not \"%s\"", input.c_str());
  std::string output = input.substr(0, input.size() - 4) + ".repaired.avi";
  Args conv;
  conv.AddPositional(input);
  conv.AddPositional(output);
  conv.Set("format", "avi");
  printf("repairing %s into %s\n", input.c_str(), output.c_str());
  return RunConvert(conv);
}

}  // namespace zrtool
