// What a failing write, a full disk and a crash of the host leave in the
// writers' files: only whole records, and every record that was answered
// with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "avi_file_w.h"
#include "avi_test_util.h"
#include "dav_file_w.h"
#include "jpg_file_w.h"
#include "record_io.h"
#include "record_test_util.h"
#include "zr_file.h"

using namespace zrtest;

namespace {

// Exposes the payload counter of the open segment.
class CountingWriter : public CZrDavFileW {
public:
  uint64_t counted() const { return m_bytesWritten; }
};

int Write(IZrStreamFileW& w, const Frame& f, uint32_t id) {
  PacketPtr p = MakePacket(f, id);
  CPacket* raw = p.get();
  return w.WriteFrame(raw);
}

Frame Key(uint32_t len) { return Frame{ZR_FRAME_VIDEO_KEY, 0, len}; }
Frame Inter(uint32_t len) { return Frame{ZR_FRAME_VIDEO, 0, len}; }

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// The first record of a file goes to the system at once, so a device that
// refuses everything shows on the first packet.
TEST(WriteFailure, NoSpaceOnDeviceIsDiskFull) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
  NoDiskReserve reserve;
  CountingWriter* w = new CountingWriter();
  ASSERT_EQ(0, w->Open("/dev/full", 0, 0, 2));
  EXPECT_EQ(RESULT_DISK_FULL, Write(*w, Key(100), 0));
  // The next write is attempted as usual.
  EXPECT_EQ(RESULT_DISK_FULL, Write(*w, Key(100), 1));
  EXPECT_EQ(0u, w->counted());
  EXPECT_EQ(0, w->Close());
  w->Release();

  IZrJPGFileW j;
  ASSERT_EQ(0, j.Open("/dev/full", 0, 0, 0));
  EXPECT_EQ(RESULT_DISK_FULL, Write(j, Frame{ZR_FRAME_JPEG, 0, 100}, 0));
}

// Lowers the file-size limit of the process for its scope; a write past it
// stores what fits and then fails with EFBIG (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    m_oldHandler = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_old);
    struct rlimit lim = m_old;
    lim.rlim_cur = bytes;
    ok = setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_old);
    signal(SIGXFSZ, m_oldHandler);
  }
  bool ok;

private:
  struct rlimit m_old;
  void (*m_oldHandler)(int);
};

// Key frames of 300 bytes against a limit of 1000; each hands the one before
// it over. The fourth is stored in part when the fifth comes, then cut off
// again and kept gathered; the fifth is refused (and counts nothing) while
// the fourth cannot be handed over, and the writer goes on in the same
// segment once it can.
TEST(WriteFailure, PartialWriteIsCutOffAndCountsNothing) {
  TempDir dir;
  ClosedLog log;
  CountingWriter* w = new CountingWriter();
  w->Attach(&log, log.handler());
  ASSERT_EQ(0, w->Open((dir / "a.dav").c_str(), 0, 0, 2));
  {
    FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.ok);
    for (uint32_t id = 0; id < 4; ++id) ASSERT_EQ(0, Write(*w, Key(280), id));
    EXPECT_EQ(RESULT_WRITE_FAILED, Write(*w, Key(280), 4));
    EXPECT_EQ(900u, ReadAll(dir / "a.dav").size());
    EXPECT_EQ(RESULT_WRITE_FAILED, Write(*w, Key(280), 5));
    EXPECT_EQ(4u * 280, w->counted());
  }
  EXPECT_EQ(0, Write(*w, Key(280), 6));
  EXPECT_EQ(0, Write(*w, Inter(10), 7));
  EXPECT_EQ(5u * 280 + 10, w->counted());
  EXPECT_EQ(0, w->Close());
  EXPECT_EQ(1u, log.entries.size());
  RecordScan s = ScanFile(dir / "a.dav");
  EXPECT_TRUE(s.whole);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 6, 7}), s.ids());
  w->Release();
}

TEST(WriteFailure, JpgPartialWriteIsCutOff) {
  TempDir dir;
  IZrJPGFileW w;
  ASSERT_EQ(0, w.Open((dir / "a.jpg").c_str(), 0, 0, 0));
  PacketPtr first = MakePacket(Frame{ZR_FRAME_JPEG, 0, 600}, 1);
  PacketPtr second = MakePacket(Frame{ZR_FRAME_JPEG, 0, 600}, 2);
  CPacket* raw = first.get();
  {
    FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.ok);
    ASSERT_EQ(0, w.WriteFrame(raw));
    raw = second.get();
    EXPECT_EQ(RESULT_WRITE_FAILED, w.WriteFrame(raw));
  }
  EXPECT_EQ(0, w.WriteFrame(raw));
  EXPECT_EQ(0, w.Close());
  std::vector<uint8_t> expected(first->FrameGetData(), first->FrameGetData() + 600);
  expected.insert(expected.end(), second->FrameGetData(), second->FrameGetData() + 600);
  EXPECT_EQ(expected, ReadAll(dir / "a.jpg"));
}

// A tmpfs of its own size, unmounted at the end of the scope.
class SmallFileSystem {
public:
  SmallFileSystem(const std::string& where, const char* size) : m_where(where) {
    std::filesystem::create_directories(where);
    std::string opts = std::string("size=") + size;
    mounted = mount("tmpfs", where.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    if (!mounted) error = strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted && umount(m_where.c_str()) != 0) umount2(m_where.c_str(), MNT_DETACH);
  }
  bool mounted;
  std::string error;

private:
  std::string m_where;
};

// A real full disk: packets of about 20 KB into a 4 MiB file system that
// also holds a 1 MiB filler file.
TEST(WriteFailure, FullFileSystemThenSpaceFreed) {
  TempDir dir;
  SmallFileSystem fs(dir / "mnt", "4m");
  if (!fs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (" << fs.error << "); the full-disk case is not run";
  NoDiskReserve reserve;
  const std::string filler = dir / "mnt/filler";
  {
    std::vector<uint8_t> zeros(1 << 20, 0);
    FILE* f = fopen(filler.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(zeros.size(), fwrite(zeros.data(), 1, zeros.size(), f));
    ASSERT_EQ(0, fclose(f));
  }
  const std::string path = dir / "mnt/a.dav";
  ClosedLog log;
  {
    CountingWriter w;
    w.Attach(&log, log.handler());
    ASSERT_EQ(0, w.Open(path.c_str(), 0, 0, 2));
    uint32_t id = 0;
    int r = 0;
    uint64_t counted = 0;
    const uint32_t len = 20000 + 37;  // never a multiple of a page
    for (; id < 1000; ++id) {
      r = Write(w, id % 50 ? Inter(len) : Key(len), id);
      if (r != 0) break;
      counted += len;
    }
    ASSERT_EQ(RESULT_DISK_FULL, r) << "packet " << id;
    ASSERT_GT(id, 10u);
    EXPECT_EQ(counted, w.counted());
    // The file ends on a whole record; the records answered since the last
    // hand-over that fitted wait gathered.
    RecordScan full = ScanFile(path);
    EXPECT_TRUE(full.whole);
    ASSERT_LE(full.records.size(), id);
    EXPECT_GT(full.records.size(), 0u);
    EXPECT_EQ(Range(0, (uint32_t)full.records.size()), full.ids());
    EXPECT_EQ((uint64_t)full.records.size() * (20 + len), full.fileSize);

    ASSERT_EQ(0, unlink(filler.c_str()));
    for (uint32_t more = 0; more < 5; ++more) EXPECT_EQ(0, Write(w, Inter(len), id + more)) << more;
    EXPECT_EQ(0, w.Close());
    RecordScan after = ScanFile(path);
    EXPECT_TRUE(after.whole);
    EXPECT_EQ(Range(0, id + 5), after.ids());
    w.Detach(&log, log.handler());
  }
  EXPECT_EQ((std::vector<std::string>{path}), log.names());
}

// A paced recording (25 video frames a second, a key frame a second, at
// the pace of their stamps) is killed at a random moment. Everything the
// writer took more than 250 ms of media before the last packet it took is
// in the file, in order, with nothing but whole records (AVI: chunks) before
// at most a piece of the last one; a reader of another process sees the
// same at any moment. DAV and AVI alike.
struct KillCase {
  const char* name;
  const char* file;
  IZrStreamFileW* (*make)();
  std::vector<uint32_t> (*ids)(const std::string& path);
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint32_t> DavIds(const std::string& path) {
  RecordScan s = ScanFile(path);
  return s.ids();
}

std::vector<uint32_t> AviIds(const std::string& path) { return ScanAvi(path).ids(); }

const KillCase kKillCases[] = {
    {"Dav", "paced.dav", [] { return (IZrStreamFileW*)new CZrDavFileW(); }, DavIds},
    {"Avi", "paced.avi", [] { return (IZrStreamFileW*)new CZrAviFileW(); }, AviIds},
};

PacketPtr PacedFrame(uint32_t id) {
  const uint64_t ts = 1000 + 40ull * id;
  PacketPtr p = MakePacket(Frame{id % 25 ? ZR_FRAME_VIDEO : ZR_FRAME_VIDEO_KEY, ts, 2000 + id % 700, 320, 240}, id);
  p->FrameSetFPS(25);
  CZrTime t;
  if (t.ParseISO8601("2026-01-01T00:00:00")) t.Add((int64_t)ts);
  p->FrameSetTime(t);
  return p;
}

class PacedKillTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(PacedKillTest, LosesAtMostTheLast250ms) {
  const KillCase& c = GetParam();
  std::random_device rd;
  for (int round = 0; round < 3; ++round) {
    const unsigned seed = rd();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int killAfterMs = 300 + (int)(rng() % 1200);
    TempDir dir;
    const std::string path = dir / c.file;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      IZrStreamFileW* w = c.make();
      if (w->Open(path.c_str(), 0, 0, 2) != 0) _exit(2);
      const auto start = std::chrono::steady_clock::now();
      for (uint32_t id = 0; id < 1000000; ++id) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * id));
        PacketPtr p = PacedFrame(id);
        CPacket* raw = p.get();
        if (w->WriteFrame(raw) != 0) _exit(3);
        if (write(fds[1], &id, sizeof id) != (ssize_t)sizeof id) _exit(4);
      }
      _exit(0);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
    const std::vector<uint32_t> seen = c.ids(path);  // what another process reads now
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early, status " << status;
    std::vector<uint32_t> reported;
    uint32_t id;
    while (read(fds[0], &id, sizeof id) == (ssize_t)sizeof id) reported.push_back(id);
    close(fds[0]);
    ASSERT_GE(reported.size(), 7u);
    ASSERT_EQ(Range(0, (uint32_t)reported.size()), reported);
    const uint32_t last = reported.back();
    const std::vector<uint32_t> kept = c.ids(path);
    EXPECT_EQ(Range(0, (uint32_t)kept.size()), kept);
    EXPECT_LE(kept.size(), reported.size() + 1);
    // Frame i is stamped 40 i ms: those 250 ms or more before the last one
    // taken are 0 to last - 7.
    EXPECT_GE(kept.size() + 7, (size_t)last + 1) << "last taken " << last << ", kept " << kept.size();
    EXPECT_GE(seen.size() + 7 + 2, (size_t)last + 1) << "seen " << seen.size();
    EXPECT_EQ(Range(0, (uint32_t)seen.size()), seen);
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, PacedKillTest, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& i) { return i.param.name; });

// Fails every write of the output file with ENOSPC while installed.
class DiskFullWrites {
public:
  DiskFullWrites() { ZrIoSetFaultHook(&Hook, nullptr); }
  ~DiskFullWrites() { ZrIoSetFaultHook(nullptr, nullptr); }

private:
  static int Hook(void*, int op, const char*) { return op == ZR_IO_OP_WRITE ? ENOSPC : 0; }
};

// The disk fills at a rotation: the next segment is created but takes no
// record. It is removed when the writer closes, and never announced; the
// segments that hold records are announced as usual.
TEST(WriteFailure, SegmentWithoutARecordIsRemoved) {
  TempDir dir;
  CZrDavFileW* w = new CZrDavFileW();
  ClosedLog log;
  w->Attach(&log, log.handler());
  ASSERT_EQ(0, w->Open((dir / "a.dav").c_str(), 0, 1, 2));
  ASSERT_EQ(0, Write(*w, Frame{ZR_FRAME_VIDEO_KEY, 1000, 8}, 0));
  {
    DiskFullWrites full;
    EXPECT_EQ(RESULT_DISK_FULL, Write(*w, Frame{ZR_FRAME_VIDEO_KEY, 3000, 8}, 1));
    EXPECT_EQ(RESULT_DISK_FULL, Write(*w, Frame{ZR_FRAME_VIDEO, 3040, 8}, 2));
  }
  EXPECT_EQ(0, w->Close());
  w->Detach(&log, log.handler());
  w->Release();
  EXPECT_EQ(std::vector<std::string>{dir / "a.dav"}, log.names());
  EXPECT_FALSE(Exists(dir / "a_2.dav"));
  EXPECT_EQ(std::vector<uint32_t>{0}, ScanFile(dir / "a.dav").ids());
}

// A packet whose head claims a payload its buffer does not hold, or one no
// reader could take back, is refused before anything reaches the file.
struct BoundsCase {
  const char* name;
  bool jpeg;
  uint32_t capacity;  // payload bytes the buffer holds
  uint32_t claimed;   // payload length written into the head
};

const BoundsCase kBoundsCases[] = {
    {"DavClaimPastBuffer", false, 16, 17},
    {"DavClaimHuge", false, 16, 0xFFFFFFF0u},
    {"DavAboveLargestPayload", false, ZR_MAX_RECORD_PAYLOAD + 1, ZR_MAX_RECORD_PAYLOAD + 1},
    {"JpgClaimPastBuffer", true, 16, 17},
    {"JpgAboveLargestPayload", true, ZR_MAX_RECORD_PAYLOAD + 1, ZR_MAX_RECORD_PAYLOAD + 1},
};

class PacketBoundsTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(PacketBoundsTest, RefusedAndNothingWritten) {
  const BoundsCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / (c.jpeg ? "snap.jpg" : "cam.dav");
  CPacket* bad = CPacket::Acquire(ZR_HEAD_SIZE_E + c.capacity);
  ASSERT_NE(bad, nullptr);
  bad->FrameInit();
  bad->FrameSetType(c.jpeg ? ZR_FRAME_JPEG : ZR_FRAME_VIDEO_KEY);
  uint8_t* len = bad->FrameGetBuffer() + 4;  // the head's payload length, little-endian
  for (int i = 0; i < 4; ++i) len[i] = (uint8_t)(c.claimed >> (8 * i));
  ASSERT_EQ(c.claimed, bad->FrameGetLength());

  IZrStreamFileW* w = c.jpeg ? (IZrStreamFileW*)new IZrJPGFileW() : new CZrDavFileW();
  ASSERT_EQ(0, w->Open(path.c_str(), 0, 0, 0));
  EXPECT_EQ(RESULT_INVALID_ARG, w->WriteFrame(bad));
  bad->Release();
  // The writer goes on: the next good packet is the file's first record.
  EXPECT_EQ(0, Write(*w, Frame{c.jpeg ? ZR_FRAME_JPEG : ZR_FRAME_VIDEO_KEY, 0, 8}, 7));
  EXPECT_EQ(0, w->Close());
  std::vector<uint8_t> bytes = ReadAll(path);
  if (c.jpeg) {
    EXPECT_EQ(8u, bytes.size());
    delete w;
  } else {
    EXPECT_EQ(std::vector<uint32_t>{7}, ScanRecords(bytes).ids());
    w->Release();
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, PacketBoundsTest, ::testing::ValuesIn(kBoundsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
