// The JPEG snapshot writer: payloads only, one file per Open.
#include <gtest/gtest.h>

#include <cerrno>

#include "jpg_file_w.h"
#include "record_test_util.h"

using namespace zrtest;

namespace {

// The listing holds the descriptor of the directory being read too, so a single count means
// little. Compare two calls: opening one file adds 1, closing it takes 1 away.
int OpenFileCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The packet's payload without its record head, which is what the file should hold for it.
std::vector<uint8_t> Payload(const PacketPtr& p) {
  return std::vector<uint8_t>(p->FrameGetData(), p->FrameGetData() + p->FrameGetLength());
}

// WriteFrame gets a separate pointer variable while p keeps the packet, so a test can write the
// same packet again.
int Write(IZrJPGFileW& w, const PacketPtr& p) {
  CPacket* raw = p.get();
  return w.WriteFrame(raw);
}

TEST(JpgFileW, PayloadsOfEveryPacketConcatenated) {
  TempDir dir;
  IZrJPGFileW* w = new IZrJPGFileW();
  ClosedLog log;
  w->Attach(&log, log.handler());
  PacketPtr picture = MakePacket(Frame{ZR_FRAME_JPEG, 0, 64, 640, 480}, 1);
  PacketPtr video = MakePacket(Frame{ZR_FRAME_VIDEO, 40, 5}, 2);
  CPacket* none = nullptr;
  EXPECT_EQ(RESULT_NOT_READY, Write(*w, picture));
  // With no file open the missing file is reported before the null packet. The same call answers
  // RESULT_INVALID_ARG once Open has succeeded.
  EXPECT_EQ(RESULT_NOT_READY, w->WriteFrame(none));
  for (const char* blank : {(const char*)nullptr, "", "  \t"}) EXPECT_EQ(RESULT_INVALID_ARG, w->Open(blank, 0, 0, 0));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(RESULT_NOT_READY, Write(*w, picture));

  const std::string path = dir / "snap/1.jpg";  // the folder is created
  // The leading blank is not part of the name, and the three non-zero numbers end no file early:
  // both packets land in this one.
  ASSERT_EQ(0, w->Open((" " + path).c_str(), 7, 7, 7));
  EXPECT_EQ(RESULT_INVALID_ARG, w->WriteFrame(none));
  ASSERT_EQ(0, Write(*w, picture));
  std::vector<uint8_t> expected = Payload(picture);
  EXPECT_EQ(expected, ReadAll(path));  // on disk while open
  ASSERT_EQ(0, Write(*w, video));
  std::vector<uint8_t> more = Payload(video);
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(0, w->Close());
  EXPECT_EQ(0, w->Close());
  EXPECT_EQ(expected, ReadAll(path));
  EXPECT_EQ(RESULT_NOT_READY, Write(*w, picture));
  // The handler is attached, yet closing a JPEG file announces nothing.
  EXPECT_TRUE(log.entries.empty());
  delete w;
}

// An empty payload stores nothing: a write failure, never a full disk,
// whatever error the C runtime last saw.
TEST(JpgFileW, EmptyPayloadIsAWriteFailure) {
  TempDir dir;
  IZrJPGFileW w;
  ASSERT_EQ(0, w.Open((dir / "e.jpg").c_str(), 0, 0, 0));
  PacketPtr empty = MakePacket(Frame{ZR_FRAME_JPEG, 0, 0}, 0);
  errno = ENOSPC;
  EXPECT_EQ(RESULT_WRITE_FAILED, Write(w, empty));
  PacketPtr picture = MakePacket(Frame{ZR_FRAME_JPEG, 0, 16}, 3);
  // The failed write leaves the file open, and this picture becomes its whole content.
  EXPECT_EQ(0, Write(w, picture));
  EXPECT_EQ(0, w.Close());
  EXPECT_EQ(Payload(picture), ReadAll(dir / "e.jpg"));
}

TEST(JpgFileW, OpenWhileOpenClosesTheFirstFile) {
  TempDir dir;
  IZrJPGFileW w;
  PacketPtr picture = MakePacket(Frame{ZR_FRAME_JPEG, 0, 32}, 9);
  ASSERT_EQ(0, w.Open((dir / "1.jpg").c_str(), 0, 0, 0));
  ASSERT_EQ(0, Write(w, picture));
  // Taken with 1.jpg open. The second Open must close one file and open one, so the count stays
  // equal, and Close then brings it to one less.
  const int files = OpenFileCount();
  ASSERT_EQ(0, w.Open((dir / "2.jpg").c_str(), 0, 0, 0));
  EXPECT_EQ(files, OpenFileCount());
  ASSERT_EQ(0, Write(w, picture));
  EXPECT_EQ(0, w.Close());
  EXPECT_EQ(files - 1, OpenFileCount());
  EXPECT_EQ(Payload(picture), ReadAll(dir / "1.jpg"));
  EXPECT_EQ(Payload(picture), ReadAll(dir / "2.jpg"));
}

TEST(JpgFileW, ReleaseNeverDestroys) {
  TempDir dir;
  IZrJPGFileW* w = new IZrJPGFileW();
  EXPECT_STREQ("IZrStreamFileW", w->GetName());
  EXPECT_STREQ("jpg", w->GetFormat());
  EXPECT_EQ(0, w->SetSplit(1));
  // A new writer counts 1, so AddRef answers 2 and two Release calls reach 0 with the object still
  // alive.
  EXPECT_EQ(2u, w->AddRef());
  EXPECT_EQ(1u, w->Release());
  EXPECT_EQ(0u, w->Release());
  // Still usable: only its destructor ends it, closing the file.
  ASSERT_EQ(0, w->Open((dir / "r.jpg").c_str(), 0, 0, 0));
  PacketPtr picture = MakePacket(Frame{ZR_FRAME_JPEG, 0, 8}, 4);
  EXPECT_EQ(0, Write(*w, picture));
  // Close is not called here, so the drop by one after delete comes from the destructor.
  const int files = OpenFileCount();
  delete w;
  EXPECT_EQ(files - 1, OpenFileCount());
  EXPECT_EQ(Payload(picture), ReadAll(dir / "r.jpg"));
}

// The hook answers code for operation op, and expected is what Open must then return.
struct OpenFault {
  const char* name;
  int op;
  int code;
  int expected;
};
void PrintTo(const OpenFault& c, std::ostream* os) { *os << c.name; }

// Disk check and folder codes pass through Open unchanged, while the errno of a failed file open
// becomes RESULT_OPEN_FAILED.
const OpenFault kOpenFaults[] = {
    {"DiskCheck", ZRFS_OP_DISK_CHECK, -1234, -1234},
    {"FolderCreation", ZRFS_OP_CREATE_FOLDER, -5678, -5678},
    {"FileOpen", ZRFS_OP_OPEN, EACCES, RESULT_OPEN_FAILED},
};

class JpgOpenFaultTest : public ::testing::TestWithParam<OpenFault> {};

TEST_P(JpgOpenFaultTest, CodeReachesTheHostAndNoFileIsCreated) {
  const OpenFault& c = GetParam();
  TempDir dir;
  IZrJPGFileW w;
  {
    FaultGuard fault(c.op, c.code);
    EXPECT_EQ(c.expected, w.Open((dir / "sub/1.jpg").c_str(), 0, 0, 0));
  }
  EXPECT_FALSE(Exists(dir / "sub/1.jpg"));
  // A file open fault strikes after the folder step, so "sub" may exist then and is left
  // unchecked.
  if (c.op != ZRFS_OP_OPEN) {
    EXPECT_FALSE(Exists(dir / "sub"));
  }
  // A failed Open leaves the writer with no file, as if it had never been opened.
  PacketPtr picture = MakePacket(Frame{ZR_FRAME_JPEG, 0, 8}, 4);
  EXPECT_EQ(RESULT_NOT_READY, Write(w, picture));
}

INSTANTIATE_TEST_SUITE_P(Writer, JpgOpenFaultTest, ::testing::ValuesIn(kOpenFaults),
                         [](const ::testing::TestParamInfo<OpenFault>& i) { return i.param.name; });

}  // namespace
