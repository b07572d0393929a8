// Many cameras in one process: `zrrecord record --config FILE`. A list with
// a mistake is refused with the file and line; SIGHUP adds and removes
// cameras while the others go on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "catalog_test.h"

using namespace zrtest;

namespace {

const std::string kSample = ZRRECORD_SAMPLE_FILE;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string Camera(const std::string& name, const std::string& root, const std::string& more = "") {
  return "    {\"name\": \"" + name + "\", \"input\": \"" + kSample + "\", \"root\": \"" + root +
         "\", \"time-s\": 2, \"start\": \"2024-05-01T10:00:00\"" + more + "}";
}

TEST(RecordConfig, AListWithAMistakeIsRefusedWithItsFileAndLine) {
  TempDir dir;
  const std::string root = dir / "root";
  std::filesystem::create_directories(root);
  const std::string damaged = dir / "damaged";
  std::filesystem::create_directories(damaged);
  WriteText(damaged + "/recordings.db", std::string(4096, 'x'));
  struct Case {
    std::string text;
    std::string says;
  } cases[] = {
      {"{\n  \"cameras\": [\n" + Camera("a", root, ", \"tim-s\": 5") + "\n  ]\n}\n",
       "cams.json:3: unknown key \"tim-s\" in camera \"a\""},
      {"{\n  \"cameras\": [\n" + Camera("a", root) + ",\n" + Camera("a", root) + "\n  ]\n}\n",
       "cams.json:4: the camera name \"a\" is used twice"},
      {"{\n  \"cameras\": [\n" + Camera("a", dir / "missing") + "\n  ]\n}\n", "cams.json:3: the root"},
      {"{\n  \"cameras\": [\n" + Camera("a", root, ", \"time-s\": \"soon\"") + "\n  ]\n}\n",
       "--time-s needs a whole number"},
      {"{\n  \"cameras\": [\n" + Camera("a", damaged) + "\n  ]\n}\n", "damaged/recordings.db"},
      {"{\n  \"cameras\": [\n" + Camera("a", root) + "\n  ],\n  \"retain\": 1\n}\n",
       "cams.json:5: unknown key \"retain\""},
      {"{\n  \"roots\": [{\"path\": \"" + root + "\", \"keep-size\": \"big\"}],\n  \"cameras\": []\n}\n",
       "cams.json:2: \"keep-size\" needs a size"},
      {"{\n  \"cameras\": [\n    {\"name\": \"a\",\n     \"input\" \"x\"}\n  ]\n}\n", "cams.json:4: a ':' was expected"},
      {"{\n  \"cameras\": [\n" + Camera("a", root, ", \"sync\": 1") + "\n  ]\n}\n",
       "cams.json:3: \"sync\" is true or false"},
  };
  for (const Case& c : cases) {
    WriteText(dir / "cams.json", c.text);
    RunResult r = Zr({"record", "--config", dir / "cams.json"});
    EXPECT_EQ(r.status, 2) << c.says << "\n" << Show(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Show(r);
  }
  EXPECT_TRUE(FilesUnder(root).empty()) << "nothing was recorded";
}

// A camera may ask for each MP4 fragment to be on the disk before the next,
// as `record --sync` does.
TEST(RecordConfig, ACameraMayAskForSyncedFragments) {
  TempDir dir;
  const std::string root = dir / "root";
  std::filesystem::create_directories(root);
  WriteText(dir / "cams.json", "{\n  \"cameras\": [\n" +
                                   Camera("a", root, ", \"format\": \"mp4\", \"sync\": true") + "\n  ]\n}\n");
  RunResult r = Zr({"record", "--config", dir / "cams.json"});
  EXPECT_EQ(r.status, 0) << Show(r);
  size_t mp4 = 0;
  for (const std::string& f : FilesUnder(root)) mp4 += f.size() > 4 && f.compare(f.size() - 4, 4, ".mp4") == 0;
  EXPECT_GT(mp4, 0u) << Show(r);
}

// A root that cannot be written: read-only for root itself (a read-only
// mount), or a folder without write permission for anyone else.
TEST(RecordConfig, ARootThatCannotBeWrittenIsRefused) {
  TempDir dir;
  const std::string root = dir / "ro";
  std::filesystem::create_directories(root);
  bool mounted = false;
  if (geteuid() == 0) {
    if (mount("tmpfs", root.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a read-only root here: " << strerror(errno);
    mounted = true;
  } else {
    chmod(root.c_str(), 0555);
  }
  WriteText(dir / "cams.json", "{\n  \"cameras\": [\n" + Camera("a", root) + "\n  ]\n}\n");
  RunResult r = Zr({"record", "--config", dir / "cams.json"});
  if (mounted) umount2(root.c_str(), MNT_DETACH);
  chmod(root.c_str(), 0755);
  EXPECT_EQ(r.status, 2) << Show(r);
  EXPECT_NE(r.err.find("cams.json:3: the root " + root + " of camera \"a\" cannot be written"), std::string::npos)
      << Show(r);
}

pid_t Start(const std::vector<std::string>& args, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TZ", "UTC", 1);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Three cameras at their own pace; after a second the list is changed: one
// removed, one added, one left as it was. SIGHUP applies that without
// stopping the one that stays.
TEST(RecordConfig, SighupAddsAndRemovesCamerasWhileTheOthersGoOn) {
  TempDir dir;
  const std::string root = dir / "root";
  std::filesystem::create_directories(root);
  const std::string list = dir / "cams.json";
  auto text = [&](std::vector<std::string> names) {
    std::string t = "{\n  \"cameras\": [\n";
    for (size_t i = 0; i < names.size(); ++i)
      t += Camera(names[i], root, ", \"realtime\": true") + (i + 1 < names.size() ? ",\n" : "\n");
    return t + "  ]\n}\n";
  };
  WriteText(list, text({"stays", "goes"}));
  pid_t pid = Start({ZRRECORD_EXE, "record", "--config", list, "--json"}, dir / "out.txt");
  ASSERT_GT(pid, 0);
  // Its signal handlers are in place once it says what it records.
  for (int i = 0; i < 200 && ReadText(dir / "out.txt").find("recording 2 cameras") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  WriteText(list, text({"stays", "comes"}));
  kill(pid, SIGHUP);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  const std::string out = ReadText(dir / "out.txt");
  ASSERT_TRUE(WIFEXITED(st)) << out;
  EXPECT_EQ(WEXITSTATUS(st), 0) << out;
  EXPECT_NE(out.find("1 camera added, 1 removed"), std::string::npos) << out;

  Listing l = List(root, {});
  std::map<std::string, std::pair<std::string, std::string>> span;  // camera -> first start, last end
  for (const JsonObject& s : l.spans) span[s.at("camera")] = {s.at("start"), s.at("end")};
  ASSERT_EQ(span.size(), 3u) << out;
  // Recorded whole, not restarted by the reload.
  EXPECT_EQ(span["stays"].first, "2024-05-01T10:00:00.000");
  EXPECT_EQ(span["stays"].second, "2024-05-01T10:00:05.960");
  EXPECT_EQ(span["comes"].second, "2024-05-01T10:00:05.960");
  // Stopped after about a second and a half of its six.
  EXPECT_LT(span["goes"].second, "2024-05-01T10:00:04") << out;
  EXPECT_EQ(l.Paths(), FilesUnder(root));
  // 150 pictures and 47 A-law packets, five of them cut at a key frame's time.
  EXPECT_NE(out.find("{\"camera\": \"stays\", \"state\": \"ended\", \"packets\": 202"), std::string::npos) << out;
}

}  // namespace
