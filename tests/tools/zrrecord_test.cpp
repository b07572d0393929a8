// End-to-end tests of the zrrecord host program: it records outside media
// through the module's writers, plays the recordings back through its
// readers, describes them, and ffmpeg judges the video that comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "dav_fixture.h"
#include "zrrecord_test_util.h"

using namespace zrtest;

namespace {

const std::string kExe = ZRRECORD_EXE;
const std::string kSample = ZRRECORD_SAMPLE_FILE;
const std::string kData = std::string(ZR_TEST_DATA) + "/tools/";
// Every child runs in UTC, so date-times are those given to --start.
const std::vector<std::string> kEnv = {"TZ=UTC"};
const std::string kStart = "2024-05-01T10:00:00";
const long long kStartMs = 10LL * 3600 * 1000;

RunResult Zr(std::vector<std::string> args, std::vector<std::string> env = kEnv) {
  args.insert(args.begin(), kExe);
  return Run(args, env);
}

// File names from the "closed NAME ..." lines of `record`.
std::vector<std::string> ClosedFiles(const std::string& out) {
  std::vector<std::string> files;
  for (const std::string& line : Lines(out)) {
    std::vector<std::string> w = Words(line);
    if (w.size() >= 2 && w[0] == "closed") files.push_back(w[1]);
  }
  return files;
}

// ---- Command line

struct CliCase {
  const char* name;  // the test's name
  std::vector<std::string> args;
  int status;
  const char* stream;  // "out" or "err": where the text must appear
  const char* text;
};

void PrintTo(const CliCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << a << " ";
}

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, ExitStatusAndMessage) {
  const CliCase& c = GetParam();
  RunResult r = Zr(c.args);
  EXPECT_EQ(r.status, c.status) << Show(r);
  const std::string& where = std::string(c.stream) == "out" ? r.out : r.err;
  EXPECT_NE(where.find(c.text), std::string::npos) << Show(r);
}

INSTANTIATE_TEST_SUITE_P(
    Zrrecord, CommandLine,
    ::testing::Values(
        CliCase{"NoCommand", {}, 2, "err", "usage: zrrecord COMMAND"},
        CliCase{"Help", {"--help"}, 0, "out", "usage: zrrecord COMMAND"},
        CliCase{"RecordHelp", {"record", "--help"}, 0, "out", "usage: zrrecord record INPUT OUTPUT"},
        CliCase{"PlayHelp", {"play", "--help"}, 0, "out", "usage: zrrecord play FILE"},
        CliCase{"InfoHelp", {"info", "--help"}, 0, "out", "usage: zrrecord info FILE"},
        CliCase{"DemoHelp", {"demo", "--help"}, 0, "out", "usage: zrrecord demo"},
        CliCase{"HelpOfACommand", {"help", "convert"}, 0, "out", "usage: zrrecord convert IN OUT"},
        // When the AVI side index appears, and what --duration takes.
        CliCase{"RecordHelpSaysWhenTheSideIndexAppears", {"record", "--help"}, 0, "out", "passes 300,000 chunks"},
        CliCase{"RecordHelpSaysDurationIsWholeSeconds", {"record", "--help"}, 0, "out", "--duration S     record S whole seconds"},
        CliCase{"RecordHelpSaysTheReserve", {"record", "--help"}, 0, "out", "(default 64)"},
        CliCase{"UnknownCommand", {"frobnicate"}, 2, "err", "unknown command"},
        CliCase{"RecordWithoutOutput", {"record", "in.mkv"}, 2, "err", "needs INPUT and OUTPUT"},
        CliCase{"TimeLimitNotANumber", {"record", "in.mkv", "out.dav", "--time-s", "2x"}, 2, "err", "--time-s"},
        CliCase{"SizeLimitNegative", {"record", "in.mkv", "out.dav", "--size-mb", "-1"}, 2, "err", "--size-mb"},
        CliCase{"NamingOutOfRange", {"record", "in.mkv", "out.dav", "--naming", "3"}, 2, "err", "--naming"},
        CliCase{"NamingOneWithoutSplit", {"record", "in.mkv", "out.dav", "--naming", "1"}, 2, "err", "give --split"},
        // The output is the input under another spelling: refused before
        // anything is opened, so the input stays whole.
        CliCase{"RecordOutputIsTheInput",
                {"record", kSample, std::string(ZRRECORD_SAMPLE_FILE).replace(
                     std::string(ZRRECORD_SAMPLE_FILE).rfind('/'), 1, "/../sample/")},
                2, "err", "is INPUT"},
        CliCase{"FormatUnknown", {"record", "in.mkv", "out.dav", "--format", "mkv"}, 2, "err", "--format is dav, avi, mp4 or jpg"},
        CliCase{"DurationWithFractions", {"record", "in.mkv", "out.dav", "--duration", "2.5"}, 2, "err",
                "--duration needs a whole number of seconds"},
        CliCase{"ReserveNotANumber", {"record", "in.mkv", "out.dav", "--reserve-mb", "lots"}, 2, "err", "--reserve-mb"},
        CliCase{"StartBefore2000", {"record", "in.mkv", "out.dav", "--start", "1999-12-31T23:59:59"}, 2, "err", "--start"},
        CliCase{"UnknownOption", {"record", "in.mkv", "out.dav", "--bogus"}, 2, "err", "unknown option --bogus"},
        CliCase{"FlagWithAValue", {"record", "in.mkv", "out.dav", "--split=1"}, 2, "err", "takes no value"},
        CliCase{"PlayWithoutFile", {"play"}, 2, "err", "needs one FILE"},
        CliCase{"SeekWithoutValue", {"play", "a.dav", "--seek"}, 2, "err", "needs a value"},
        CliCase{"SeekNotADate", {"play", "a.dav", "--seek", "yesterday"}, 2, "err", "--seek"},
        CliCase{"TwoSeeks", {"play", "a.dav", "--seek-frame", "3", "--seek-ratio", "0.5"}, 2, "err", "one of"},
        CliCase{"RatioAboveOne", {"play", "a.dav", "--seek-ratio", "1.5"}, 2, "err", "--seek-ratio"},
        CliCase{"LengthNotANumber", {"play", "a.dav", "--len", "ten"}, 2, "err", "--len"},
        CliCase{"BackwardFromAFrame", {"play", "a.dav", "--backward", "--seek-frame", "3"}, 2, "err", "backward"},
        CliCase{"InfoWithoutFile", {"info"}, 2, "err", "needs at least one FILE"},
        CliCase{"PlayMissingFileSaysTheSystemsReason", {"play", "/nonexistent/zrrecord/x.dav"}, 1, "err",
                "cannot open /nonexistent/zrrecord/x.dav: No such file or directory"},
        CliCase{"PlayUnknownExtension", {"play", "/nonexistent/x.mkv"}, 1, "err", "cannot tell the format"},
        CliCase{"RecordMissingInput", {"record", "/nonexistent/in.mkv", "out.dav"}, 1, "err", "cannot open input"},
        // QuickTime files from phones and cameras go to the MP4 reader.
        CliCase{"QuickTimeIsReadAsMp4", {"info", std::string(ZR_TEST_DATA) + "/tools/ulaw.mov"}, 0, "out", "mp4 "}),
    [](const ::testing::TestParamInfo<CliCase>& i) { return std::string(i.param.name); });

TEST(Zrrecord, ModuleThatCannotBeLoadedIsNamed) {
  RunResult r = Zr({"info", "x.dav"}, {"TZ=UTC", "ZRRECORD_LIB=/nonexistent/libZrRecord.so"});
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_NE(r.err.find("cannot load libZrRecord.so"), std::string::npos) << Show(r);
  EXPECT_NE(r.err.find("/nonexistent/libZrRecord.so"), std::string::npos) << Show(r);
}

// Commands that list no catalogue load no database client: a PostgreSQL
// client brings some thirty libraries, most of a short command's start-up.
TEST(Zrrecord, PlayAndInfoLoadNoDatabaseClient) {
  TempDir dir;
  const std::string dav = dir / "x.dav";
  RunResult rec = Zr({"record", kSample, dav, "--start", kStart});
  ASSERT_EQ(rec.status, 0) << Show(rec);
  for (std::vector<std::string> args : {std::vector<std::string>{"info", dav}, {"play", "--quiet", dav}}) {
    RunResult r = Zr(args, {"TZ=UTC", "LD_DEBUG=libs"});
    EXPECT_EQ(r.status, 0) << Show(r);
    if (r.err.find("libZrRecord.so") == std::string::npos) GTEST_SKIP() << "the loader does not say what it loads";
    EXPECT_EQ(r.err.find("libpq"), std::string::npos) << args[0];
  }
}

TEST(Zrrecord, WriterOpenFailureNamesTheResultCode) {
  TempDir dir;
  // A regular file where the output's folder should be: no folder can be made.
  std::ofstream(dir / "file") << "x";
  RunResult r = Zr({"record", kData + "clip.hevc", dir / "file/out.dav"});
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_NE(r.err.find("cannot open " + (dir / "file/out.dav") + ": RESULT_"), std::string::npos)
      << Show(r);
}

TEST(Zrrecord, InfoReportsMissingFilesAndStillDescribesTheRest) {
  TempDir dir;
  RunResult rec = Zr({"record", kData + "clip.hevc", dir / "a.dav", "--start", kStart});
  ASSERT_EQ(rec.status, 0) << Show(rec);
  std::ofstream(dir / "junk.dav") << std::string(5000, 'x');
  RunResult r = Zr({"info", "--json", dir / "missing.dav", dir / "a.dav", dir / "junk.dav"});
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_NE(r.err.find("cannot open " + (dir / "missing.dav") + ": No such file or directory"),
            std::string::npos) << Show(r);
  EXPECT_NE(r.err.find("no recording found in " + (dir / "junk.dav")), std::string::npos) << Show(r);
  std::vector<JsonObject> rows;
  ASSERT_TRUE(ParseJsonArray(r.out, rows)) << r.out;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["start"], "null");
  EXPECT_NE(rows[0].count("error"), 0u);
  EXPECT_EQ(rows[1]["start"], "2024-05-01T10:00:00.000");
  EXPECT_EQ(rows[1].count("error"), 0u);
  EXPECT_EQ(rows[2]["start"], "null");
  // No recording: its size would read as the size of one.
  EXPECT_EQ(rows[2]["bytes"], "null");
}

// AVI and MP4 recordings lie on the 2000-01-01 time line and last their
// frames to the millisecond: 12 frames at 25 fps are 0.480 s, not 0.
TEST(Zrrecord, InfoGivesAviAndMp4DurationsToTheMillisecond) {
  TempDir dir;
  for (const char* name : {"c.avi", "c.mp4"}) {
    RunResult rec = Zr({"record", kData + "clip.hevc", dir / name});
    ASSERT_EQ(rec.status, 0) << Show(rec);
  }
  RunResult info = Zr({"info", "--json", dir / "c.avi", dir / "c.mp4"});
  ASSERT_EQ(info.status, 0) << Show(info);
  std::vector<JsonObject> rows;
  ASSERT_TRUE(ParseJsonArray(info.out, rows)) << info.out;
  ASSERT_EQ(rows.size(), 2u);
  for (JsonObject& row : rows) {
    SCOPED_TRACE(row["file"]);
    EXPECT_EQ(row["start"], "2000-01-01T00:00:00.000");
    EXPECT_EQ(row["end"], "2000-01-01T00:00:00.480");
    EXPECT_EQ(row["duration_s"], "0.480");
  }
}

// An AVI states when it was recorded: info --json gives it (UTC), and with
// --clock recorded info, play and convert put the file on that time line, so
// that a moment of the recording is found by its date-time; a DAV file is
// on its own dates either way.
TEST(Zrrecord, RecordedClockPlacesAnAviAtItsRecordingTime) {
  TempDir dir;
  const std::string avi = dir / "c.avi", dav = dir / "c.dav";
  for (const std::string& out : {avi, dav}) {
    RunResult rec = Zr({"record", kSample, out, "--start", "2024-05-01T10:00:00.250"});
    ASSERT_EQ(rec.status, 0) << Show(rec);
  }
  struct Case {
    const char* name;
    std::vector<std::string> clock;
    std::string file, start, recordedAt;
  } cases[] = {
      {"avi, file clock", {}, avi, "2000-01-01T00:00:00.000", "2024-05-01T10:00:00.250Z"},
      {"avi, recorded clock", {"--clock", "recorded"}, avi, "2024-05-01T10:00:00.250",
       "2024-05-01T10:00:00.250Z"},
      {"dav, recorded clock", {"--clock", "recorded"}, dav, "2024-05-01T10:00:00.250", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"info", "--json", c.file};
    args.insert(args.end(), c.clock.begin(), c.clock.end());
    RunResult info = Zr(args);
    ASSERT_EQ(info.status, 0) << Show(info);
    std::vector<JsonObject> rows;
    ASSERT_TRUE(ParseJsonArray(info.out, rows)) << info.out;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["start"], c.start);
    EXPECT_EQ(rows[0]["recorded_at"], c.recordedAt);
  }
  // A moment of the recording by its date-time: play and a clip begin at the
  // key frame at or before 10:00:03 (a second apart in the sample), and the
  // clip keeps the recording's dates in DAV.
  RunResult play = Zr({"play", avi, "--clock", "recorded", "--from", "2024-05-01T10:00:03", "--len", "1"});
  ASSERT_EQ(play.status, 0) << Show(play);
  std::vector<std::string> first = Words(Lines(play.out).at(0));
  ASSERT_GE(first.size(), 4u) << play.out;
  EXPECT_EQ(first[0], "video-key") << play.out;
  EXPECT_LE(first[3], "2024-05-01T10:00:03.000") << play.out;
  EXPECT_GT(first[3], "2024-05-01T10:00:02.000") << play.out;
  RunResult conv = Zr({"convert", avi, dir / "clip.dav", "--clock", "recorded", "--from",
                       "2024-05-01T10:00:03", "--len", "1"});
  ASSERT_EQ(conv.status, 0) << Show(conv);
  RunResult clip = Zr({"info", "--json", dir / "clip.dav"});
  std::vector<JsonObject> rows;
  ASSERT_TRUE(ParseJsonArray(clip.out, rows)) << clip.out;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["start"], first[3]);
  for (const char* cmd : {"play", "info", "convert"}) {
    std::vector<std::string> args = {cmd, avi, "--clock", "wall"};
    if (std::string(cmd) == "convert") args.insert(args.begin() + 2, dir / "x.dav");
    RunResult bad = Zr(args);
    EXPECT_EQ(bad.status, 2) << Show(bad);
    EXPECT_NE(bad.err.find("--clock takes recorded or file"), std::string::npos) << Show(bad);
  }
}

// ---- What cannot be done, command by command

// Every refusal and failure of the host with its exit status and its words:
// the same reason for a file that cannot be opened in play, info and
// convert, an output that is the input or is not named as what is written
// refused with 2 before anything is written, and a conversion that writes
// nothing a failure.
TEST(Zrrecord, FailuresSayWhyWithTheirExitStatus) {
  TempDir dir;
  const std::string ok = dir / "ok.dav";
  RunResult rec = Zr({"record", kData + "clip.hevc", ok, "--start", kStart});
  ASSERT_EQ(rec.status, 0) << Show(rec);
  std::ofstream(dir / "junk.dav") << std::string(5000, 'x');
  std::ofstream(dir / "junk.mp4") << std::string(5000, 'x');
  std::ofstream(dir / "empty.avi");
  std::filesystem::create_directory(dir / "folder.mp4");
  // Frames before the first key frame, and key frames without parameter sets.
  ASSERT_TRUE(WriteDavFile(dir / "late.dav", "PPPKPPPPKPPP", true));
  ASSERT_TRUE(WriteDavFile(dir / "bare.dav", "KPPPKPPP", false));
  // The repaired file of hard.avi is hard.avi itself.
  std::filesystem::copy_file(ok, dir / "hard.avi");
  std::filesystem::create_hard_link(dir / "hard.avi", dir / "hard.repaired.avi");
  const std::string again = dir / ("../" + std::filesystem::path(dir.path()).filename().string() + "/ok.dav");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string text;    // in stderr
    std::string absent;  // a file that must not exist afterwards
  };
  std::vector<Case> cases = {
      {"convert into its input", {"convert", ok, again}, 2, "is the input", ""},
      {"repair into its input", {"repair", dir / "hard.avi"}, 2, "is the input", ""},
      {"play dumps into its input", {"play", ok, "--dump-video", again}, 2, "is FILE", ""},
      {"record into another format's name",
       {"record", kData + "clip.hevc", dir / "o.avi", "--format", "mp4"}, 2,
       "OUTPUT " + (dir / "o.avi") + " is named as avi, not as the mp4 that --format asks for", dir / "o.avi"},
      {"record into no format's name", {"record", kData + "clip.hevc", dir / "o.mkv"}, 2,
       "OUTPUT " + (dir / "o.mkv") + " does not end in .dav, .avi, .mp4 or .jpg", dir / "o.mkv"},
      {"convert into another format's name", {"convert", ok, dir / "o.dav", "--format", "avi"}, 2,
       "is named as dav, not as the avi", dir / "o.dav"},
      {"convert into pictures", {"convert", ok, dir / "o.jpg"}, 2, "does not end in .dav, .avi or .mp4",
       dir / "o.jpg"},
      {"the reserve is the disk check's",
       {"record", kData + "clip.hevc", dir / "full.dav", "--reserve-mb", "4294967295"}, 1,
       "cannot open " + (dir / "full.dav") + ": less than the 4294967295 MiB reserve is free on " +
           dir.path() + " (see --reserve-mb)",
       dir / "full.dav"},
      {"convert of frames before a key frame", {"convert", dir / "late.dav", dir / "late.avi"}, 0, "", ""},
      {"convert of key frames without parameter sets", {"convert", dir / "bare.dav", dir / "bare.mp4"}, 1,
       "the key frames of the input carry no parameter sets", ""},
  };
  // A file that cannot be read: the same words in every command.
  const struct {
    std::string file, why;
  } unreadable[] = {
      {dir / "missing.dav", "cannot open " + (dir / "missing.dav") + ": No such file or directory"},
      {dir / "folder.mp4", "cannot open " + (dir / "folder.mp4") + ": is a folder"},
      {dir / "empty.avi", "cannot open " + (dir / "empty.avi") + ": is empty"},
      {dir / "junk.dav", "no recording found in " + (dir / "junk.dav")},
      {dir / "junk.mp4", "no recording found in " + (dir / "junk.mp4")},
  };
  for (const auto& u : unreadable) {
    cases.push_back({"play " + u.file, {"play", u.file}, 1, u.why, ""});
    cases.push_back({"info " + u.file, {"info", u.file}, 1, u.why, ""});
    cases.push_back({"convert " + u.file, {"convert", u.file, dir / "out.avi"}, 1, u.why, dir / "out.avi"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Zr(c.args);
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_NE(r.err.find(c.text), std::string::npos) << Show(r);
    if (!c.absent.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.absent)) << c.absent;
    }
  }
  EXPECT_GT(std::filesystem::file_size(ok), 1000u);
  EXPECT_GT(std::filesystem::file_size(dir / "hard.avi"), 1000u);
}

// The summaries count what the writer kept: it drops every frame before the
// first key frame.
TEST(Zrrecord, SummariesCountWhatWasWritten) {
  TempDir dir;
  ASSERT_TRUE(WriteDavFile(dir / "late.dav", "PPPKPPPPKPPP", true));
  RunResult conv = Zr({"convert", dir / "late.dav", dir / "late.avi"});
  ASSERT_EQ(conv.status, 0) << Show(conv);
  EXPECT_NE(conv.out.find("converted 9 packets (9 video frames"), std::string::npos) << Show(conv);
  // A file that starts half a second into a group of pictures, its first
  // key frame at 1 s: 125 of its 138 frames are recorded.
  RunResult cut = zrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", kSample, "-ss", "0.5", "-an", "-c", "copy",
                       "-copyinkf", dir / "cut.mkv"});
  ASSERT_EQ(cut.status, 0) << cut.err;
  RunResult rec = Zr({"record", dir / "cut.mkv", dir / "cut.dav", "--start", kStart});
  ASSERT_EQ(rec.status, 0) << Show(rec);
  EXPECT_NE(rec.out.find("recorded 125 video and 0 audio packets"), std::string::npos) << Show(rec);
  RunResult play = Zr({"play", dir / "cut.dav", "--quiet"});
  EXPECT_NE(play.out.find("played 125 video"), std::string::npos) << Show(play);
}

// ---- The sample in time-limited segments

// The closed line of each segment shows the time of its first packet, in
// every format: the key frames at which the sample's segments begin (as the
// DAV reader's description has them in the test below), not the moment the
// writer opened the file.
TEST(Zrrecord, ClosedLinesShowEachSegmentsFirstPacket) {
  for (const char* format : {"dav", "avi", "mp4"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    RunResult rec = Zr({"record", kSample, dir / (std::string("cam.") + format), "--time-s", "2", "--start", kStart});
    ASSERT_EQ(rec.status, 0) << Show(rec);
    std::vector<long long> opened;
    for (const std::string& line : Lines(rec.out)) {
      std::vector<std::string> w = Words(line);
      if (w.size() >= 4 && w[0] == "closed" && w[2] == "opened") opened.push_back(DayMs(w[3]) - kStartMs);
    }
    EXPECT_EQ(opened, (std::vector<long long>{0, 2000, 5000})) << rec.out;
  }
}

// record --time-s 2, then info --json, then play --dump-video of every
// segment: the segments cover the sample without gap or overlap and their
// video decodes to the sample's frames.
TEST(Zrrecord, SampleInTimeLimitedSegmentsComesBackFrameForFrame) {
  TempDir dir;
  RunResult rec = Zr({"record", kSample, dir / "cam.dav", "--time-s", "2", "--start", kStart});
  ASSERT_EQ(rec.status, 0) << Show(rec);
  std::vector<std::string> files = ClosedFiles(rec.out);
  // Key frames every second, 6 seconds: the first segment is measured from
  // its first key frame, the later ones from their second.
  ASSERT_EQ(files.size(), 3u) << rec.out;
  EXPECT_EQ(files[0], dir / "cam.dav");
  EXPECT_EQ(files[1], dir / "cam_2.dav");
  EXPECT_EQ(files[2], dir / "cam_3.dav");

  std::vector<std::string> infoArgs = {"info", "--json"};
  infoArgs.insert(infoArgs.end(), files.begin(), files.end());
  RunResult info = Zr(infoArgs);
  ASSERT_EQ(info.status, 0) << Show(info);
  std::vector<JsonObject> rows;
  ASSERT_TRUE(ParseJsonArray(info.out, rows)) << info.out;
  ASSERT_EQ(rows.size(), files.size());
  const long long keyStarts[] = {0, 2000, 5000};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(rows[i]["file"], files[i]);
    EXPECT_EQ(rows[i]["format"], "dav");
    EXPECT_EQ(rows[i]["video_codec"], "h264");
    EXPECT_EQ(rows[i]["width"], "320");
    EXPECT_EQ(rows[i]["height"], "240");
    EXPECT_EQ(rows[i]["frame_rate"], "25");
    EXPECT_EQ(std::to_string(std::filesystem::file_size(files[i])), rows[i]["bytes"]);
    long long s = DayMs(rows[i]["start"]) - kStartMs, e = DayMs(rows[i]["end"]) - kStartMs;
    EXPECT_EQ(s, keyStarts[i]);
    EXPECT_GE(e, s);
    // The end is a frame of the segment, so before the next segment's start.
    long long next = i + 1 < rows.size() ? keyStarts[i + 1] : 6000;
    EXPECT_LT(e, next);
    EXPECT_GE(e, next - 1000);
  }

  std::vector<std::string> played;
  unsigned long long videoFrames = 0, audioBytes = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    std::string dump = dir / ("seg" + std::to_string(i) + ".h264");
    RunResult play = Zr({"play", files[i], "--dump-video", dump});
    ASSERT_EQ(play.status, 0) << Show(play);
    std::vector<PlayedPacket> packets = PlayedPackets(play.out);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].type, "video-key");
    EXPECT_EQ(DayMs(packets[0].time) - kStartMs, keyStarts[i]);
    for (const PlayedPacket& p : packets) {
      if (p.type == "audio") {
        audioBytes += p.bytes;
        EXPECT_EQ(p.codec, "g711a");
        EXPECT_EQ(p.extra, "8000Hz/1ch");
      } else {
        ++videoFrames;
        EXPECT_EQ(p.extra, "320x240");
      }
    }
    std::string error;
    std::vector<std::string> sums = FrameMd5({"-f", "h264", "-i", dump}, &error);
    EXPECT_FALSE(sums.empty()) << error;
    played.insert(played.end(), sums.begin(), sums.end());
  }
  EXPECT_EQ(videoFrames, 150u);
  EXPECT_EQ(audioBytes, 48000u);  // 6 s of 8 kHz G.711
  std::vector<std::string> direct = FrameMd5({"-i", kSample});
  ASSERT_EQ(direct.size(), 150u);
  EXPECT_EQ(played, direct);
}

TEST(Zrrecord, SplitAndSizeLimitNameAndCutSegments) {
  TempDir dir;
  // 1 MiB never fills: size limit wins over the time limit, one segment.
  RunResult one = Zr({"record", kSample, dir / "s.dav", "--size-mb", "1", "--time-s", "1",
                      "--start", kStart});
  ASSERT_EQ(one.status, 0) << Show(one);
  EXPECT_EQ(ClosedFiles(one.out), std::vector<std::string>{dir / "s.dav"});
  RunResult split = Zr({"record", kSample, dir / "t.dav", "--time-s", "2", "--split",
                        "--start", kStart});
  ASSERT_EQ(split.status, 0) << Show(split);
  EXPECT_EQ(ClosedFiles(split.out),
            (std::vector<std::string>{dir / "t.dav", dir / "t_1.dav", dir / "t_2.dav"}));
}

// ---- Inputs of each kind

struct InputCase {
  const char* file;
  const char* videoCodec;  // as play and info name it
  const char* rawFormat;   // ffmpeg's name of the dumped elementary stream
  const char* size;
  unsigned frames;
  const char* audioCodec;  // "" when the input has none
  const char* audioExtra;
  unsigned long long audioBytes;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.file; }

class Inputs : public ::testing::TestWithParam<InputCase> {};

TEST_P(Inputs, RecordedVideoDecodesToTheSourceFrames) {
  const InputCase& c = GetParam();
  TempDir dir;
  std::string input = kData + c.file;
  RunResult rec = Zr({"record", input, dir / "r.dav", "--start", kStart});
  ASSERT_EQ(rec.status, 0) << Show(rec);
  ASSERT_EQ(ClosedFiles(rec.out), std::vector<std::string>{dir / "r.dav"});

  RunResult play = Zr({"play", dir / "r.dav", "--dump-video", dir / "v.es"});
  ASSERT_EQ(play.status, 0) << Show(play);
  unsigned frames = 0;
  unsigned long long audioBytes = 0;
  long long lastVideo = -1;
  for (const PlayedPacket& p : PlayedPackets(play.out)) {
    if (p.type == "audio") {
      EXPECT_EQ(p.codec, c.audioCodec);
      EXPECT_EQ(p.extra, c.audioExtra);
      audioBytes += p.bytes;
      continue;
    }
    EXPECT_EQ(p.codec, c.videoCodec);
    EXPECT_EQ(p.extra, c.size);
    // Date-time and timestamp agree, and time runs forward at 25 fps.
    long long t = DayMs(p.time);
    EXPECT_EQ((long long)(p.timestamp % 86400000ULL), t);
    if (lastVideo >= 0) {
      EXPECT_EQ(t - lastVideo, 40);
    }
    lastVideo = t;
    ++frames;
  }
  EXPECT_EQ(frames, c.frames);
  EXPECT_EQ(audioBytes, c.audioBytes);

  std::string error;
  std::vector<std::string> back = FrameMd5({"-f", c.rawFormat, "-i", dir / "v.es"}, &error);
  EXPECT_EQ(back.size(), c.frames) << error;
  EXPECT_EQ(back, FrameMd5({"-i", input}));

  RunResult info = Zr({"info", "--json", dir / "r.dav"});
  ASSERT_EQ(info.status, 0) << Show(info);
  std::vector<JsonObject> rows;
  ASSERT_TRUE(ParseJsonArray(info.out, rows)) << info.out;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["video_codec"], c.videoCodec);
  EXPECT_EQ(rows[0]["width"] + "x" + rows[0]["height"], c.size);
  EXPECT_EQ(rows[0]["start"], kStart + ".000");
}

INSTANTIATE_TEST_SUITE_P(
    Zrrecord, Inputs,
    ::testing::Values(
        // Elementary stream: no container times, parameter sets in band.
        InputCase{"clip.hevc", "h265", "hevc", "128x96", 12, "", "", 0},
        // MOV keeps the parameter sets out of band: they must come back in band.
        InputCase{"ulaw.mov", "h264", "h264", "128x96", 10, "g711u", "8000Hz/1ch", 3200},
        InputCase{"pcm.mkv", "h264", "h264", "128x96", 10, "pcm16", "16000Hz/2ch", 25600}),
    [](const ::testing::TestParamInfo<InputCase>& i) {
      std::string n = i.param.file;
      std::replace(n.begin(), n.end(), '.', '_');
      return n;
    });

TEST(Zrrecord, JpegPicturesBecomeOneFileEach) {
  TempDir dir;
  RunResult rec = Zr({"record", kData + "mjpeg.avi", dir / "snap.jpg", "--format", "jpg"});
  ASSERT_EQ(rec.status, 0) << Show(rec);
  std::vector<std::string> source = FrameMd5({"-i", kData + "mjpeg.avi"});
  ASSERT_EQ(source.size(), 3u);
  const char* names[] = {"snap.jpg", "snap_2.jpg", "snap_3.jpg"};
  for (int i = 0; i < 3; ++i) {
    std::string error;
    EXPECT_EQ(FrameMd5({"-i", dir / names[i]}, &error), std::vector<std::string>{source[i]})
        << names[i] << " " << error;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "snap_4.jpg"));

  RunResult h264 = Zr({"record", kData + "clip.hevc", dir / "x.jpg"});
  EXPECT_EQ(h264.status, 1) << Show(h264);
  EXPECT_NE(h264.err.find("JPEG pictures"), std::string::npos) << Show(h264);
}

// ---- Interrupted recording

// SIGINT or SIGTERM while record waits for more input (a FIFO fed with most
// of the sample and held open): the writer is closed as at the end, the
// segment announced and the summary printed, and the status is 128 + signal.
TEST(Zrrecord, InterruptedRecordingClosesTheWriter) {
  const std::string sample = ReadText(kSample);
  ASSERT_GT(sample.size(), 1000u);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string fifo = dir / "in.mkv", out = dir / "out.dav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string outLog = dir / "stdout", errLog = dir / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(outLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      setenv("TZ", "UTC", 1);
      execl(kExe.c_str(), kExe.c_str(), "record", fifo.c_str(), out.c_str(), "--start", kStart.c_str(),
            (char*)nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The recorder opens the FIFO for reading; until then a non-blocking open
    // fails (and a recorder that ended early is seen).
    int fd = -1;
    for (int i = 0; i < 3000 && fd < 0; ++i) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0 && waitpid(pid, nullptr, WNOHANG) == pid) break;
      if (fd < 0) usleep(10000);
    }
    ASSERT_GE(fd, 0) << ReadText(errLog);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const size_t part = sample.size() * 4 / 5;
    ASSERT_EQ(write(fd, sample.data(), part), (ssize_t)part);
    // Records reach the file as they are written: wait for the first.
    for (int i = 0; i < 3000 && (!std::filesystem::exists(out) || std::filesystem::file_size(out) == 0); ++i)
      usleep(10000);
    ASSERT_GT(std::filesystem::file_size(out), 0u);
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << ReadText(errLog);
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << ReadText(errLog);
    const std::string stdoutText = ReadText(outLog);
    EXPECT_EQ(ClosedFiles(stdoutText), std::vector<std::string>{out}) << stdoutText;
    EXPECT_NE(stdoutText.find("recorded "), std::string::npos) << stdoutText;
    RunResult info = Zr({"info", out});
    EXPECT_EQ(info.status, 0) << Show(info);
  }
}

// ---- Positioning and direction, on the whole sample in one file

class Positioning : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_dir = new TempDir();
    s_file = *s_dir / "whole.dav";
    RunResult r = Zr({"record", kSample, s_file, "--start", kStart});
    ASSERT_EQ(r.status, 0) << Show(r);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  static TempDir* s_dir;
  static std::string s_file;
};
TempDir* Positioning::s_dir = nullptr;
std::string Positioning::s_file;

struct PositionCase {
  const char* name;
  std::vector<std::string> args;
  long long firstVideo;  // ms from the start of the sample
  long long lastVideo;
  unsigned videoFrames;
};

TEST_F(Positioning, PlaybackBeginsAndEndsWhereAsked) {
  const PositionCase cases[] = {
      {"whole file", {}, 0, 5960, 150},
      // Rounded up to the next key frame.
      {"seek by time", {"--seek", "2024-05-01T10:00:02.500"}, 3000, 5960, 75},
      // The key frame that holds frame 60 is frame 50.
      {"seek by frame", {"--seek-frame", "60"}, 2000, 5960, 100},
      // No packet is lost to the positioning.
      {"seek to frame 0", {"--seek-frame", "0"}, 0, 5960, 150},
      // 0.6 of 150 frames is frame 90, held by the key frame 75.
      {"seek by ratio", {"--seek-ratio", "0.6"}, 3000, 5960, 75},
      // The window ends one second after --len: frames up to 4.000 inclusive.
      {"window", {"--from", "2024-05-01T10:00:02", "--len", "1"}, 2000, 4000, 51},
      {"window from the start", {"--len", "0"}, 0, 1000, 26},
      // --from begins at the key frame at or before it, also behind the last
      // key frame, where a seek finds none after it.
      {"window from between key frames", {"--from", "2024-05-01T10:00:02.500", "--len", "1"}, 2000, 4480, 63},
      {"from behind the last key frame", {"--from", "2024-05-01T10:00:05.500"}, 5000, 5960, 25},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"play", s_file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Zr(args);
    ASSERT_EQ(r.status, 0) << Show(r);
    std::vector<PlayedPacket> packets = PlayedPackets(r.out);
    std::vector<long long> video;
    for (const PlayedPacket& p : packets) {
      if (p.type != "audio") video.push_back(DayMs(p.time) - kStartMs);
    }
    ASSERT_FALSE(video.empty()) << r.out;
    EXPECT_EQ(packets[0].type, "video-key");
    EXPECT_EQ(video.front(), c.firstVideo);
    EXPECT_EQ(video.back(), c.lastVideo);
    EXPECT_EQ(video.size(), c.videoFrames);
  }
}

// Two recordings two hours apart in one DAV file: --from inside the gap
// begins at the last key frame before it (10:00:05), found by a few dozen
// seeks rather than one per second of the gap, also with a --len window
// that ends before the recording goes on.
TEST(Zrrecord, FromInsideAGapBeginsAtTheKeyFrameBeforeIt) {
  TempDir dir;
  std::string joined;
  for (const char* start : {"2024-05-01T10:00:00", "2024-05-01T12:00:00"}) {
    std::string part = dir / (std::string("part") + start[12] + ".dav");
    RunResult rec = Zr({"record", kSample, part, "--start", start});
    ASSERT_EQ(rec.status, 0) << Show(rec);
    joined += ReadText(part);
  }
  const std::string gap = dir / "gap.dav";
  {
    FILE* f = fopen(gap.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(joined.data(), 1, joined.size(), f), joined.size());
    fclose(f);
  }
  for (const std::vector<std::string>& window :
       {std::vector<std::string>{}, std::vector<std::string>{"--len", "1"}}) {
    std::vector<std::string> args = {"play", gap, "--from", "2024-05-01T11:59:00"};
    args.insert(args.end(), window.begin(), window.end());
    RunResult r = Zr(args);
    ASSERT_EQ(r.status, 0) << Show(r);
    std::vector<PlayedPacket> packets = PlayedPackets(r.out);
    ASSERT_FALSE(packets.empty()) << r.out;
    EXPECT_EQ(packets[0].type, "video-key");
    EXPECT_EQ(DayMs(packets[0].time) - kStartMs, 5000);
    // With the window, nothing after it: the second recording is not played.
    if (!window.empty()) {
      EXPECT_LT(DayMs(packets.back().time) - kStartMs, 6000) << r.out;
    }
  }
  RunResult conv = Zr({"convert", gap, dir / "clip.mp4", "--from", "2024-05-01T11:59:00", "--len", "1"});
  ASSERT_EQ(conv.status, 0) << Show(conv);
  EXPECT_NE(conv.out.find("(25 video frames"), std::string::npos) << conv.out;
}

TEST_F(Positioning, BackwardPlayDeliversKeyFramesInReverse) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<long long> keys;
  } cases[] = {
      {"from the end", {"--backward"}, {5000, 4000, 3000, 2000, 1000, 0}},
      {"from a seek", {"--backward", "--seek", "2024-05-01T10:00:03"}, {3000, 2000, 1000, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"play", s_file, "--dump-video", *s_dir / "back.h264"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Zr(args);
    ASSERT_EQ(r.status, 0) << Show(r);
    std::vector<long long> times;
    for (const PlayedPacket& p : PlayedPackets(r.out)) {
      EXPECT_EQ(p.type, "video-key");
      times.push_back(DayMs(p.time) - kStartMs);
    }
    EXPECT_EQ(times, c.keys);
    // Each key frame decodes on its own: the sample's frames at those times.
    std::vector<std::string> direct = FrameMd5({"-i", kSample});
    ASSERT_EQ(direct.size(), 150u);
    std::vector<std::string> expected;
    for (long long t : c.keys) expected.push_back(direct[(size_t)(t / 40)]);
    std::string error;
    EXPECT_EQ(FrameMd5({"-f", "h264", "-i", *s_dir / "back.h264"}, &error), expected) << error;
  }
}

// An MP4 whose movie header claims 500 s for its 6 s of samples: backward
// play starts at the last key frame that exists, not at the claimed end.
TEST_F(Positioning, BackwardPlayOfAFileClaimingMoreThanItHolds) {
  const std::string mp4 = *s_dir / "claims.mp4";
  RunResult rec = Zr({"record", kSample, mp4});
  ASSERT_EQ(rec.status, 0) << Show(rec);
  std::string bytes = ReadText(mp4);
  // Every movie header (a file written in fragments has more than one).
  size_t at = bytes.find("mvhd");
  ASSERT_NE(at, std::string::npos);
  for (; at != std::string::npos; at = bytes.find("mvhd", at + 4)) {
    // Version, flags, two dates of 4 or 8 bytes, the time scale, the duration.
    const bool v1 = bytes[at + 4] == 1;
    const size_t scaleAt = at + 8 + (v1 ? 16 : 8);
    uint64_t scale = 0;
    for (size_t k = 0; k < 4; ++k) scale = scale << 8 | (uint8_t)bytes[scaleAt + k];
    const uint64_t claimed = scale * 500;
    const size_t n = v1 ? 8 : 4;
    for (size_t k = 0; k < n; ++k) bytes[scaleAt + 4 + k] = (char)(claimed >> (8 * (n - 1 - k)));
  }
  std::ofstream(mp4, std::ios::binary | std::ios::trunc) << bytes;
  RunResult info = Zr({"info", mp4});
  ASSERT_NE(info.out.find("500.000s"), std::string::npos) << Show(info);

  RunResult r = Zr({"play", mp4, "--backward"});
  ASSERT_EQ(r.status, 0) << Show(r);
  std::vector<std::string> times;
  for (const PlayedPacket& p : PlayedPackets(r.out)) {
    EXPECT_EQ(p.type, "video-key");
    times.push_back(p.time);
  }
  const std::vector<std::string> keys = {"2000-01-01T00:00:05.000", "2000-01-01T00:00:04.000",
                                         "2000-01-01T00:00:03.000", "2000-01-01T00:00:02.000",
                                         "2000-01-01T00:00:01.000", "2000-01-01T00:00:00.000"};
  EXPECT_EQ(times, keys) << r.out;
}

// What cannot be played says so and exits 1 (2 for a bad command line);
// nothing is written over the recording.
TEST_F(Positioning, WhatCannotBePlayedIsAnError) {
  std::ofstream(*s_dir / "junk.dav") << std::string(5000, 'x');
  std::filesystem::create_directory(*s_dir / "folder.dav");
  const std::string before = ReadText(s_file);
  const std::string otherSpelling = *s_dir / "../" + std::filesystem::path(s_dir->path()).filename().string() +
                                    "/whole.dav";
  const CliCase cases[] = {
      {"", {"play", s_file, "--seek-frame", "100000"}, 1, "err", "cannot move to frame 100000"},
      {"", {"play", s_file, "--seek", "2024-05-01T11:00:00"}, 1, "err", "nothing to play from"},
      {"", {"play", s_file, "--from", "2024-05-01T11:00:00", "--len", "2"}, 1, "err", "nothing to play from"},
      {"", {"play", s_file, "--dump-video", otherSpelling}, 2, "err", "is FILE"},
      {"", {"play", *s_dir / "folder.dav"}, 1, "err", "is a folder"},
      {"", {"play", *s_dir / "junk.dav"}, 1, "err", "no recording found"},
      {"", {"play", *s_dir / "junk.dav", "--dump-video", *s_dir / "junk.h264"}, 1, "err", "no recording found"},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = Zr(c.args);
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_NE(r.err.find(c.text), std::string::npos) << Show(r);
    EXPECT_TRUE(PlayedPackets(r.out).empty()) << r.out;
  }
  EXPECT_TRUE(ReadText(s_file) == before);
  // No empty dump is left behind.
  EXPECT_FALSE(std::filesystem::exists(*s_dir / "junk.h264"));
}

// A file name that is not UTF-8 still gives JSON: its bad bytes are U+FFFD.
TEST_F(Positioning, InfoJsonOfANameThatIsNotUtf8) {
  const std::string odd = *s_dir / "cam\xff\xfe.dav";
  std::filesystem::copy_file(s_file, odd);
  RunResult r = Zr({"info", "--json", odd});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_EQ(r.out.find('\xff'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cam\\ufffd\\ufffd.dav"), std::string::npos) << r.out;
  std::vector<JsonObject> rows;
  ASSERT_TRUE(ParseJsonArray(r.out, rows)) << r.out;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["start"], "2024-05-01T10:00:00.000");
}

TEST_F(Positioning, QuietPlayPrintsOnlyTheSummary) {
  RunResult r = Zr({"play", s_file, "--quiet"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_TRUE(PlayedPackets(r.out).empty()) << r.out;
  // The sample's 47 A-law packets, five of them cut at the time of a key frame.
  EXPECT_NE(r.out.find("played 150 video and 52 audio packets"), std::string::npos) << r.out;
}

// ---- The demo

TEST(Zrrecord, DemoRecordsDescribesAndPlaysTheSample) {
  TempDir dir;
  RunResult r = Zr({"demo", dir / "demo"});
  ASSERT_EQ(r.status, 0) << Show(r);
  for (const char* f : {"demo.dav", "demo_1.dav", "demo_2.dav", "demo_1.h264"})
    EXPECT_TRUE(std::filesystem::exists(dir / (std::string("demo/") + f))) << f << "\n" << r.out;
  EXPECT_NE(r.out.find("== What happened"), std::string::npos) << r.out;
  // The hints name the program that ran, wherever it lies.
  EXPECT_NE(r.out.find("Try: " + std::filesystem::canonical(kExe).string() + " play "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("FILE"), std::string::npos) << r.out;  // the info table
  std::string error;
  EXPECT_FALSE(FrameMd5({"-f", "h264", "-i", dir / "demo/demo_1.h264"}, &error).empty()) << error;
}

}  // namespace
