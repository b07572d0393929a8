// zrrecord play: a recorded file through the module's reader.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include "commands.h"
#include "module_loader.h"
#include "zr_record.h"

namespace zrtool {

const char kPlayHelp[] =
    "usage: zrrecord play FILE [options]\n"
    "       zrrecord play ROOT --camera C --from T [--len S] [--quiet]\n"
    "\n"
    "The second form plays camera C's catalogued segments under ROOT one after\n"
    "another from the key frame at or before T (see zrrecord list and export).\n"
    "\n"
    "Plays FILE back with the module's reader for its extension (.dav, .avi, .mp4)\n"
    "and prints a line per delivered packet: type, codec, bytes, date-time,\n"
    "timestamp in milliseconds, and picture size or audio rate. Stops at the end of\n"
    "the data or of the time window.\n"
    "\n"
    "  --from ISO8601   begin at the key frame at or before this date-time\n"
    "  --len S          stop after the packets of S seconds (and one more) from\n"
    "                   --from, or from the file's start\n"
    "  --seek ISO8601   begin at the key frame at or after this date-time\n"
    "  --seek-frame N   begin at the key frame that holds video frame N\n"
    "  --seek-ratio R   begin at the key frame at fraction R (0 to 1) of the file\n"
    "  --backward       play the key frames backward, from --seek or the end\n"
    "  --dump-video OUT write the video payloads to OUT, an Annex-B elementary\n"
    "                   stream that ffmpeg and ffplay read (-f h264 or -f hevc),\n"
    "                   or the pictures of a Motion JPEG file (-f mjpeg)\n"
    "  --quiet          no line per packet, only the summary\n"
    "  --clock recorded place an AVI file on the time line of its recording\n"
    "                   time (the first frame's, which the AVI writer states)\n"
    "                   instead of 2000-01-01: packets, --from and --seek\n"
    "\n"
    "MP4 files carry no recording date: they start at 2000-01-01T00:00:00, the\n"
    "time line of --from and --seek. They have no frame index, so --seek-frame\n"
    "and --seek-ratio do not move them.\n";

namespace {

// Receives the reader's signals on its playback thread.
class Player : public CZrObject {
public:
  enum Positioning { POS_NONE, POS_FRAME, POS_RATIO };

  IZrStream* reader = nullptr;
  bool quiet = false;
  FILE* dump = nullptr;
  // Frame and ratio seeks need the frame index, which exists once the first
  // signal arrives; that signal's packet is then not shown.
  Positioning positioning = POS_NONE;
  uint32_t seekFrame = 0;
  float seekRatio = 0;
  // Backward play from the end: a seek target a second before the end may
  // still land behind the last key frame, where nothing is delivered (a
  // header may even claim far more than the data holds). Then the last
  // target that delivers is searched by halves between the file's start and
  // that one, the probes' packets not shown, and playback starts there: a
  // seek at or before the last key frame lands on it.
  bool backFromEnd = false;
  CZrTime backTarget, fileStart;
  // Playing --from: the search of the key frame at or before it, and the
  // wait for the key frame of its last seek.
  bool fromBack = false, awaitKey = false;
  bool soundOnly = false;  // a file without video to play: any sound packet is a place to begin
  KeyFrameSearch search;
  CZrTime windowEnd;  // --len: the first packet after it ends the play

  PlaySummary sum;
  // Set by a short write during playback or by a failing fclose in RunPlay. Once set, nothing more
  // is written.
  bool dumpFailed = false;
  uint64_t dumpedBytes = 0;
  // What the frame or ratio seek returned; RunPlay turns a nonzero value into its error message
  // after playback.
  int positionResult = 0;
  // A copy of sum.videoPackets that Wait can read for the progress bar while the playback thread
  // is counting.
  std::atomic<uint64_t> videoSeen{0};

  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    if (m_done.load()) return 0;
    if (id != MSG_STREAM_FRAME && id != MSG_STREAM_END) return 0;
    if (positioning != POS_NONE) {
      // The packet in hand was read before the positioning, which tells
      // where playback begins; a positioning that fails ends the play.
      positionResult = positioning == POS_FRAME ? reader->SeekFrame(seekFrame)
                                                : reader->SeekRatio(seekRatio);
      positioning = POS_NONE;
      if (positionResult != 0) Finish();
      return 0;
    }
    const bool delivered = id == MSG_STREAM_FRAME && param1;
    if (fromBack || awaitKey) {
      // --from begins at the key frame at or before it (KeyFrameSearch);
      // what comes before that key frame is not shown.
      CPacket* p = delivered ? static_cast<CPacket*>(param1) : nullptr;
      const bool key = p && (p->FrameGetType() == ZR_FRAME_VIDEO_KEY || p->FrameGetType() == ZR_FRAME_JPEG ||
                             (soundOnly && p->FrameIsAudio()));
      if (p && !key) return 0;
      if (awaitKey) {
        awaitKey = false;
        if (!p) {
          Finish();
          return 0;
        }
      } else {
        CZrTime next;
        bool here = false;
        if (search.Next(p != nullptr, p ? p->FrameGetTime() : CZrTime(), &next, &here)) {
          reader->Seek(&next);
          return 0;
        }
        fromBack = false;
        if (!here) {
          awaitKey = true;
          reader->Seek(&next);
          return 0;
        }
      }
    }
    if (m_probing) {
      (delivered ? m_delivers : m_empty) = m_probe;
      Probe();
      return 0;
    }
    if (delivered && !windowEnd.IsEmpty() && static_cast<CPacket*>(param1)->FrameGetTime() > windowEnd) {
      Finish();
      return 0;
    }
    if (delivered) {
      OnPacket(static_cast<CPacket*>(param1));
      ++m_sinceSeek;
      return 0;
    }
    if (backFromEnd && m_sinceSeek == 0 && backTarget > fileStart) {
      backFromEnd = false;
      m_probing = true;
      m_delivers = fileStart;
      m_empty = backTarget;
      Probe();
      return 0;
    }
    Finish();
    return 0;
  }

  // Blocks the calling thread until Finish has run. The 100 ms limit is there to refresh the
  // progress bar; the loop tests m_done again after every wake-up, whatever caused it.
  void Wait(Progress& bar) {
    std::unique_lock<std::mutex> lock(m_mu);
    while (!m_done.load()) {
      m_cv.wait_for(lock, std::chrono::milliseconds(100));
      if (bar.Active()) {
        int64_t count = 0;
        reader->GetFrameCount(&count);
        bar.SetTotal((double)count);
        bar.Update((double)videoSeen.load());
      }
    }
  }

private:
  // Counts the packet, then prints it, then dumps it. A packet that is neither video nor audio
  // adds to the bytes only, and its line is printed with the audio fields.
  void OnPacket(CPacket* p) {
    int type = p->FrameGetType();
    bool video = p->FrameIsVideo();
    uint32_t size = p->FrameGetLength();
    // Dates are formatted for the lines only; the summary's two at the end.
    CZrTime time = p->FrameGetTime();
    if (video) {
      ++sum.videoPackets;
      videoSeen.store(sum.videoPackets);
    } else if (p->FrameIsAudio()) {
      ++sum.audioPackets;
    }
    sum.bytes += size;
    // The first packet delivered, not the earliest: in backward play firstTime lies after
    // lastTime.
    if (!m_anyPacket) firstTime = time;
    m_anyPacket = true;
    lastTime = time;
    if (!quiet) {
      std::string when = FormatTime(time);
      char extra[48];
      if (video)
        snprintf(extra, sizeof extra, "%ux%u", p->FrameGetWidth(), p->FrameGetHeight());
      else
        snprintf(extra, sizeof extra, "%uHz/%uch", p->FrameGetFreq(), p->FrameGetChnNum());
      printf("%-9s %-6s %8u  %s  %llu  %s\n", FrameTypeName(type),
             video ? VideoCodecName(p->FrameGetCodec()) : AudioCodecName(p->FrameGetCodec()), size,
             when.c_str(), (unsigned long long)p->FrameGetTimeStamp(), extra);
    }
    // JPEG pictures one after another make a stream that ffmpeg reads as
    // Motion JPEG.
    bool dumped = p->FrameIsH264() || p->FrameIsH265() || p->FrameGetCodec() == ZR_CODEC_JPEG;
    if (dump && video && dumped && size > 0 && !dumpFailed) {
      if (fwrite(p->FrameGetData(), 1, size, dump) != size) dumpFailed = true;
      // Added even after a short write, so zero means that no payload was ever offered to the
      // file. RunPlay relies on this to recognise an empty dump.
      dumpedBytes += size;
    }
  }

  // The next probe between the latest target known to deliver and the
  // earliest known to give nothing; once they are a millisecond apart (or
  // after as many probes as a 64-bit span of milliseconds takes), playback
  // starts from the one that delivers.
  void Probe() {
    const int64_t span = CZrTime::GetTimeSpan(m_empty, m_delivers);
    if (span <= 1 || ++m_probes > 64) {
      m_probing = false;
      m_sinceSeek = 0;
      reader->Seek(&m_delivers);
      return;
    }
    m_probe = m_delivers;
    m_probe.Add(span / 2);
    reader->Seek(&m_probe);
  }

  // The flag is set under m_mu so that the change cannot slip in between Wait's test and its wait,
  // where the notification would be missed until the timeout.
  void Finish() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_done.store(true);
    m_cv.notify_all();
  }

public:
  CZrTime firstTime, lastTime;  // of the first and last packet delivered

private:
  bool m_anyPacket = false;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::atomic<bool> m_done{false};
  uint64_t m_sinceSeek = 0;  // packets delivered since the last seek of backFromEnd
  bool m_probing = false;    // searching the last target that delivers
  CZrTime m_delivers, m_empty, m_probe;
  int m_probes = 0;
};

}  // namespace

int RunPlay(const Args& args, PlaySummary* summary) {
  const std::string& path = args.Positional()[0];
  Module* m = LoadedModule();
  if (!m) return EXIT_FAILED;
  const FormatInfo* f = m->OfPath(path);
  if (!f || !f->Reads())
    return Fail(EXIT_FAILED, "cannot tell the format of %s (%s)", path.c_str(),
                m->Choices(&FormatInfo::Reads, true).c_str());
  const std::string format = f->name;
  const bool recordedClock = args.Get("clock") == "recorded";
  std::string url;
  if (!ReaderUrl(path, format, url, recordedClock))
    return Fail(EXIT_FAILED, "%s cannot be named in a reader URL (it holds \"&from=\" or \"&len=\")",
                path.c_str());
  const std::string problem = OpenProblem(path);
  if (!problem.empty()) return Fail(EXIT_FAILED, "%s", problem.c_str());

  bool backward = args.Has("backward");
  CZrTime from, seekTo, fileStart, fileEnd;
  bool soundOnly = false;
  if (args.Has("from")) ParseTime(args.Get("from"), from);
  if (args.Has("seek")) ParseTime(args.Get("seek"), seekTo);
  bool needTimes = (backward && !args.Has("seek") && !args.Has("from")) ||
                   (args.Has("len") && !args.Has("from")) || args.Has("seek") || args.Has("from");
  if (needTimes) {
    Recording rec;
    std::string error;
    if (!DescribeFile(*m, path, format, rec, error, recordedClock))
      return Fail(EXIT_FAILED, "%s", error.c_str());
    fileStart = rec.start;
    fileEnd = rec.end;
    soundOnly = rec.videoCodec == 0 && rec.audioCodec != 0;
  }
  // A start after the end would otherwise play the file from its start.
  for (const CZrTime* t : {&from, &seekTo}) {
    if (!t->IsEmpty() && needTimes && *t > fileEnd)
      return Fail(EXIT_FAILED, "%s ends at %s: nothing to play from %s", path.c_str(),
                  FormatTime(fileEnd).c_str(), FormatTime(*t).c_str());
  }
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

  IZrInterface* obj = m->getInterface("IZrStreamFileR", url.c_str());
  if (!obj)
    return Fail(EXIT_FAILED, "the %s format is not available in %s", format.c_str(), m->path.c_str());
  IZrStream* reader = static_cast<IZrStream*>(obj);

  FILE* dump = nullptr;
  if (args.Has("dump-video")) {
    dump = fopen(args.Get("dump-video").c_str(), "wb");
    if (!dump) {
      reader->Release();
      return Fail(EXIT_FAILED, "cannot create %s: %s", args.Get("dump-video").c_str(), strerror(errno));
    }
  }

  Player player;
  player.reader = reader;
  player.windowEnd = windowEnd;
  player.quiet = args.Has("quiet");
  player.dump = dump;
  player.soundOnly = soundOnly;
  if (args.Has("seek-frame")) {
    player.positioning = Player::POS_FRAME;
    ParseU32(args.Get("seek-frame"), player.seekFrame);
  } else if (args.Has("seek-ratio")) {
    player.positioning = Player::POS_RATIO;
    ParseFloat(args.Get("seek-ratio"), player.seekRatio);
  }
  // A seek by time is given before the first frame is read: the reader
  // carries it out as soon as its index exists.
  CZrTime target = !seekTo.IsEmpty() ? seekTo : from;
  if (target.IsEmpty() && backward) {
    // At the end: where that delivers nothing, the search below finds the
    // last place that does. (A second before the end passed over the last
    // second's pictures of a file whose every picture is a key frame.)
    target = fileEnd;
    if (target < fileStart) target = fileStart;
    player.backFromEnd = true;
    player.backTarget = target;
    player.fileStart = fileStart;
  }
  if (!from.IsEmpty() && seekTo.IsEmpty() && !backward) {
    player.fromBack = true;
    target = player.search.Start(from, fileStart);
  }
  reader->Attach(&player, ZR_HANDLER(Player::OnSignal));
  bool paused = !target.IsEmpty();
  if (paused) reader->Pause();

  CZrUrl source(url.c_str());
  int r = reader->Open(&source);
  int result = EXIT_OK;
  if (r != 0) {
    // The reader refuses bytes it does not take as a recording of its format.
    result = Fail(EXIT_FAILED, "%s (%s)", NoRecording(path).c_str(), ResultText(r).c_str());
  } else {
    if (backward) reader->SetDirection(-1);
    if (!target.IsEmpty()) reader->Seek(&target);
    if (paused) reader->Resume();
    Progress bar("playing", 0, player.quiet || !isatty(STDOUT_FILENO));
    player.Wait(bar);
    bar.Finish();
    reader->Close();
  }
  reader->Detach(&player, ZR_HANDLER(Player::OnSignal));
  reader->Release();

  if (dump) {
    if (fclose(dump) != 0) player.dumpFailed = true;
    // Never an empty dump left behind without a word.
    if (!player.dumpFailed && player.dumpedBytes == 0) {
      remove(args.Get("dump-video").c_str());
      if (result == EXIT_OK && player.sum.videoPackets + player.sum.audioPackets > 0)
        result = Fail(EXIT_FAILED, "nothing to dump: %s has no H.264, H.265 or JPEG video", path.c_str());
    }
    if (player.dumpFailed && result == EXIT_OK)
      result = Fail(EXIT_FAILED, "cannot write %s", args.Get("dump-video").c_str());
  }
  if (result == EXIT_OK && player.positionResult != 0)
    result = Fail(EXIT_FAILED, "cannot move to %s in %s: %s",
                  args.Has("seek-frame") ? ("frame " + args.Get("seek-frame")).c_str()
                                         : ("ratio " + args.Get("seek-ratio")).c_str(),
                  path.c_str(), ResultText(player.positionResult).c_str());
  if (!player.firstTime.IsEmpty()) {
    player.sum.first = FormatTime(player.firstTime);
    player.sum.last = FormatTime(player.lastTime);
  }
  if (result == EXIT_OK && player.sum.videoPackets + player.sum.audioPackets == 0) {
    if (args.Has("len"))
      result = Fail(EXIT_FAILED, "%s holds nothing to play from %s to %s", path.c_str(),
                    FormatTime(from).c_str(), FormatTime(windowEnd).c_str());
    else
      result = Fail(EXIT_FAILED, "%s", NoRecording(path).c_str());
  }
  if (result == EXIT_OK) {
    printf("played %llu video and %llu audio packets (%llu bytes)", (unsigned long long)player.sum.videoPackets,
           (unsigned long long)player.sum.audioPackets, (unsigned long long)player.sum.bytes);
    if (!player.sum.first.empty())
      printf(" from %s to %s", player.sum.first.c_str(), player.sum.last.c_str());
    printf("\n");
  }
  if (summary) *summary = player.sum;
  return result;
}

int PlayMain(const std::vector<std::string>& argv) {
  Args args;
  std::string error;
  if (!args.Parse(argv, {{"from", true}, {"len", true}, {"seek", true}, {"seek-frame", true},
                         {"seek-ratio", true}, {"backward", false}, {"dump-video", true},
                         {"quiet", false}, {"clock", true}, {"help", false}},
                  error))
    return Fail(EXIT_USAGE, "play: %s (see zrrecord play --help)", error.c_str());
  if (args.Has("clock") && args.Get("clock") != "recorded" && args.Get("clock") != "file")
    return Fail(EXIT_USAGE, "play: --clock takes recorded or file, not \"%s\"", args.Get("clock").c_str());
  if (args.Has("help")) {
    fputs(kPlayHelp, stdout);
    return EXIT_OK;
  }
  if (args.Positional().size() != 1)
    return Fail(EXIT_USAGE, "play: needs one FILE (see zrrecord play --help)");
  int seeks = args.Has("seek") + args.Has("seek-frame") + args.Has("seek-ratio");
  if (seeks > 1) return Fail(EXIT_USAGE, "play: give one of --seek, --seek-frame and --seek-ratio");
  CZrTime t;
  for (const char* key : {"from", "seek"}) {
    if (args.Has(key) && !ParseTime(args.Get(key), t))
      return Fail(EXIT_USAGE, "play: --%s needs a date-time such as 2024-05-01T10:00:00, not \"%s\"",
                  key, args.Get(key).c_str());
  }
  if (args.Has("from") && args.Has("seek"))
    return Fail(EXIT_USAGE, "play: --from already seeks; give --seek without it");
  uint32_t n;
  if (args.Has("len") && !ParseU32(args.Get("len"), n))
    return Fail(EXIT_USAGE, "play: --len needs whole seconds, not \"%s\"", args.Get("len").c_str());
  if (args.Has("seek-frame") && !ParseU32(args.Get("seek-frame"), n))
    return Fail(EXIT_USAGE, "play: --seek-frame needs a frame number, not \"%s\"",
                args.Get("seek-frame").c_str());
  float ratio;
  if (args.Has("seek-ratio") &&
      (!ParseFloat(args.Get("seek-ratio"), ratio) || ratio < 0.0f || ratio > 1.0f))
    return Fail(EXIT_USAGE, "play: --seek-ratio needs a number from 0 to 1, not \"%s\"",
                args.Get("seek-ratio").c_str());
  if (args.Has("backward") && (args.Has("seek-frame") || args.Has("seek-ratio")))
    return Fail(EXIT_USAGE, "play: backward play starts from a date-time: use --seek or none");
  // Before anything is opened for writing: the dump would empty the recording.
  if (args.Has("dump-video") && SameFile(args.Positional()[0], args.Get("dump-video")))
    return Fail(EXIT_USAGE, "play: --dump-video %s is FILE %s", args.Get("dump-video").c_str(),
                args.Positional()[0].c_str());
  return RunPlay(args, nullptr);
}

}  // namespace zrtool
