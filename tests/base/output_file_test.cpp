// The writers' output file: whole appends, patched size fields, truncation,
// and the first error kept for Close, with failures injected through the
// platform's hook.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "zr_file.h"
#include "zr_output_file.h"

namespace {

std::string TempPath(const char* name) { return testing::TempDir() + "/" + name; }

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back((uint8_t)c);
  fclose(f);
  return out;
}

// Fails operation `op` from its `after`-th call on (counting from 0) with errno `err`.
struct Fault {
  int op;
  int after;
  int err;
  int calls = 0;
};

int FaultHook(void* ctx, int op, const char*) {
  auto* f = static_cast<Fault*>(ctx);
  if (op != f->op) return 0;
  return f->calls++ >= f->after ? f->err : 0;
}

class OutputFileTest : public testing::Test {
protected:
  void TearDown() override { ZrIoSetFaultHook(nullptr, nullptr); }
  int Open(ZrOutputFile& out, const std::string& path) {
    return out.Adopt(fopen(path.c_str(), "wb"), path.c_str());
  }
};

TEST_F(OutputFileTest, AppendsReservesAndPatchesInBothOrders) {
  std::string path = TempPath("patch.bin");
  ZrOutputFile out;
  ASSERT_EQ(Open(out, path), ZR_IO_OK);
  int64_t le32 = -1, be64 = -1, le64 = -1, be32 = -1;
  ASSERT_EQ(out.Append("RIFF", 4), ZR_IO_OK);
  ASSERT_EQ(out.Reserve(4, &le32), ZR_IO_OK);
  ASSERT_EQ(out.Reserve(8, &be64), ZR_IO_OK);
  const void* parts[] = {"ab", "", "cde"};
  const size_t sizes[] = {2, 0, 3};
  ASSERT_EQ(out.AppendParts(parts, sizes, 3), ZR_IO_OK);
  ASSERT_EQ(out.Reserve(8, &le64), ZR_IO_OK);
  ASSERT_EQ(out.Reserve(4, &be32), ZR_IO_OK);
  EXPECT_EQ(out.End(), 4 + 4 + 8 + 5 + 8 + 4);
  EXPECT_EQ(out.PatchU32LE(le32, 0x11223344), ZR_IO_OK);
  EXPECT_EQ(out.PatchU64BE(be64, 0x0102030405060708ull), ZR_IO_OK);
  EXPECT_EQ(out.PatchU64LE(le64, 0x8877665544332211ull), ZR_IO_OK);
  EXPECT_EQ(out.PatchU32BE(be32, 0xA1B2C3D4), ZR_IO_OK);
  // A patch must lie inside what was written.
  EXPECT_EQ(out.PatchU32LE(out.End() - 3, 1), ZR_IO_WRITE_FAILED);
  EXPECT_EQ(out.PatchU32LE(-1, 1), ZR_IO_WRITE_FAILED);
  EXPECT_EQ(out.Error(), ZR_IO_OK);  // refused arguments are not file errors
  ASSERT_EQ(out.Append("Z", 1), ZR_IO_OK);  // appends go on at the end, after patches
  EXPECT_EQ(out.Close(), ZR_IO_OK);

  const std::vector<uint8_t> want = {
      'R', 'I', 'F', 'F', 0x44, 0x33, 0x22, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 'a', 'b', 'c', 'd', 'e',
      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xA1, 0xB2, 0xC3, 0xD4, 'Z'};
  EXPECT_EQ(FileBytes(path), want);
}

TEST_F(OutputFileTest, TruncateMovesTheEnd) {
  std::string path = TempPath("truncate.bin");
  ZrOutputFile out;
  ASSERT_EQ(Open(out, path), ZR_IO_OK);
  ASSERT_EQ(out.Append("0123456789", 10), ZR_IO_OK);
  EXPECT_EQ(out.Truncate(11), ZR_IO_WRITE_FAILED);  // beyond the end
  ASSERT_EQ(out.Truncate(4), ZR_IO_OK);
  EXPECT_EQ(out.End(), 4);
  ASSERT_EQ(out.Append("xy", 2), ZR_IO_OK);
  EXPECT_EQ(out.Close(), ZR_IO_OK);
  EXPECT_EQ(FileBytes(path), (std::vector<uint8_t>{'0', '1', '2', '3', 'x', 'y'}));
}

// Each injected failure: the code the call answers, the first error kept,
// and a file that holds only the whole pieces before it.
TEST_F(OutputFileTest, InjectedFailuresKeepWholePiecesAndTheFirstError) {
  struct Case {
    const char* name;
    int op;
    int after;
    int err;
    int code;  // what the failing call and Close answer
  } cases[] = {
      {"append, disk full", ZR_IO_OP_WRITE, 1, ENOSPC, ZR_IO_DISK_FULL},
      {"append, I/O error", ZR_IO_OP_WRITE, 1, EIO, ZR_IO_WRITE_FAILED},
      {"patch", ZR_IO_OP_WRITE, 2, ENOSPC, ZR_IO_DISK_FULL},
      {"truncate", ZR_IO_OP_TRUNCATE, 0, EIO, ZR_IO_WRITE_FAILED},
      {"close", ZR_IO_OP_CLOSE, 0, EIO, ZR_IO_WRITE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = TempPath("fault.bin");
    Fault fault{c.op, c.after, c.err};
    ZrOutputFile out;
    ASSERT_EQ(Open(out, path), ZR_IO_OK);
    ZrIoSetFaultHook(FaultHook, &fault);
    int64_t at = -1;
    ASSERT_EQ(out.Reserve(4, &at), ZR_IO_OK);  // write call 0
    int got = ZR_IO_OK;
    if (c.op == ZR_IO_OP_WRITE && c.after == 1) {
      got = out.Append("lost", 4);
      // The next piece is refused again; the first error stays.
      Fault other{c.op, 0, c.err == ENOSPC ? EIO : ENOSPC};
      ZrIoSetFaultHook(FaultHook, &other);
      EXPECT_NE(out.Append("more", 4), ZR_IO_OK);
      ZrIoSetFaultHook(FaultHook, &fault);
    } else if (c.op == ZR_IO_OP_WRITE) {
      ASSERT_EQ(out.Append("kept", 4), ZR_IO_OK);  // write call 1
      got = out.PatchU32LE(at, 4);                 // write call 2
    } else if (c.op == ZR_IO_OP_TRUNCATE) {
      ASSERT_EQ(out.Append("kept", 4), ZR_IO_OK);
      got = out.Truncate(2);
    }
    if (c.op != ZR_IO_OP_CLOSE) {
      EXPECT_EQ(got, c.code);
    }
    EXPECT_EQ(out.Error(), c.op == ZR_IO_OP_CLOSE ? ZR_IO_OK : c.code);
    EXPECT_EQ(out.Close(), c.code);
    ZrIoSetFaultHook(nullptr, nullptr);
    size_t whole = c.op == ZR_IO_OP_WRITE && c.after == 1 ? 4 : c.op == ZR_IO_OP_CLOSE ? 4 : 8;
    EXPECT_EQ(FileBytes(path).size(), whole);
  }
}

TEST_F(OutputFileTest, NullStreamAndClosedFile) {
  ZrOutputFile out;
  EXPECT_EQ(out.Adopt(nullptr, "none"), ZR_IO_OPEN_FAILED);
  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(out.Append("x", 1), ZR_IO_WRITE_FAILED);
  EXPECT_EQ(out.Close(), ZR_IO_OK);
}

// Marks of a writer and what the system holds after each: a key frame and
// 250 ms of media (or a time going back) hand the gathered bytes over before
// the packet's own; other marks leave them gathered.
TEST_F(OutputFileTest, HandOverAtKeyFramesAndEvery250msOfMedia) {
  struct Mark {
    int64_t ms;
    bool key;
    int64_t handed;  // Handed() after the mark, before the packet's append
  };
  const Mark marks[] = {
      {1000, true, 0},     // nothing gathered yet: the reference is taken
      {1040, false, 10},   // the file's first piece went at once; 40 ms gathered
      {1200, false, 10},
      {1249, false, 10},
      {1250, false, 40},   // 250 ms after the reference: all four before it
      {1290, true, 50},    // a key frame
      {1300, false, 50},
      {1200, false, 50},   // a little earlier (interleaved audio): gathered
      {1000, false, 80},   // 290 ms earlier than the last hand-over
      {1240, false, 80},   // 240 ms after the new reference, 1000: still gathered
  };
  std::string path = TempPath("marks.bin");
  ZrOutputFile out;
  ASSERT_EQ(Open(out, path), ZR_IO_OK);
  for (const Mark& m : marks) {
    SCOPED_TRACE(m.ms);
    ASSERT_EQ(out.BeforePacket(m.ms, m.key), ZR_IO_OK);
    EXPECT_EQ(out.Handed(), m.handed);
    EXPECT_EQ((int64_t)FileBytes(path).size(), m.handed);
    ASSERT_EQ(out.Append("0123456789", 10), ZR_IO_OK);
  }
  EXPECT_EQ(out.Close(), ZR_IO_OK);
  EXPECT_EQ(FileBytes(path).size(), 10 * sizeof marks / sizeof marks[0]);
}

// The same pieces, patches and cuts give the same bytes gathered or not,
// whether they fall in what was handed over, in what is gathered, or across.
TEST_F(OutputFileTest, GatheredAndUnbufferedFilesAreByteIdentical) {
  std::vector<uint8_t> results[2];
  for (int buffered = 0; buffered < 2; ++buffered) {
    std::string path = TempPath(buffered ? "gathered.bin" : "direct.bin");
    ZrOutputFile out;
    out.SetBuffer(buffered ? 64 : 0);
    ASSERT_EQ(Open(out, path), ZR_IO_OK);
    uint32_t seed = 7;
    std::vector<uint8_t> piece;
    for (int i = 0; i < 200; ++i) {
      seed = seed * 1103515245u + 12345u;
      piece.assign(1 + (seed >> 16) % 90, (uint8_t)i);  // some larger than the buffer
      ASSERT_EQ(out.Append(piece.data(), piece.size()), ZR_IO_OK);
      if (i % 17 == 0) {
        ASSERT_EQ(out.PatchU32BE(out.End() / 3, 0xA0B0C0D0u + i), ZR_IO_OK);
      }
      if (i % 23 == 0 && out.End() >= 8) {
        ASSERT_EQ(out.PatchU64LE(out.End() - 8, 0x0102030405060708ull * i), ZR_IO_OK);
      }
      if (i % 31 == 0 && out.End() >= 5) {
        ASSERT_EQ(out.Truncate(out.End() - 5), ZR_IO_OK);
      }
      if (i == 150) {
        ASSERT_EQ(out.Truncate(out.End() / 2), ZR_IO_OK);
      }
    }
    EXPECT_EQ(out.Close(), ZR_IO_OK);
    results[buffered] = FileBytes(path);
  }
  EXPECT_GT(results[0].size(), 1000u);
  EXPECT_EQ(results[0], results[1]);
}

// A hand-over that the system refuses: the file ends on the last whole
// piece, the gathered pieces wait, the next piece is refused while they
// cannot be handed over, and they all reach the file once it takes them.
TEST_F(OutputFileTest, RefusedHandOverKeepsThePiecesGathered) {
  std::string path = TempPath("refused.bin");
  ZrOutputFile out;
  ASSERT_EQ(Open(out, path), ZR_IO_OK);
  ASSERT_EQ(out.Append("aaaa", 4), ZR_IO_OK);
  ASSERT_EQ(out.Append("bbbb", 4), ZR_IO_OK);
  Fault fault{ZR_IO_OP_HAND_OVER, 0, ENOSPC};
  ZrIoSetFaultHook(FaultHook, &fault);
  EXPECT_EQ(out.BeforePacket(0, true), ZR_IO_DISK_FULL);
  EXPECT_EQ(out.Flush(), ZR_IO_DISK_FULL);
  EXPECT_EQ(FileBytes(path).size(), 4u);  // the first piece, which went at once
  EXPECT_EQ(out.End(), 8);
  ZrIoSetFaultHook(nullptr, nullptr);
  EXPECT_EQ(out.BeforePacket(1, true), ZR_IO_OK);
  ASSERT_EQ(out.Append("cc", 2), ZR_IO_OK);
  EXPECT_EQ(out.Close(), ZR_IO_DISK_FULL);  // the first error stays
  EXPECT_EQ(out.CloseError(), ZR_IO_OK);    // but nothing was lost
  const std::vector<uint8_t> bytes = FileBytes(path);
  const std::string got(bytes.begin(), bytes.end());
  EXPECT_EQ(got, "aaaabbbbcc");

  // Refused at the close: the pieces are lost, and the close says so.
  ZrOutputFile lost;
  ASSERT_EQ(Open(lost, path), ZR_IO_OK);
  ASSERT_EQ(lost.Append("dddd", 4), ZR_IO_OK);
  ASSERT_EQ(lost.Append("eeee", 4), ZR_IO_OK);
  ZrIoSetFaultHook(FaultHook, &fault);
  EXPECT_EQ(lost.Close(), ZR_IO_DISK_FULL);
  EXPECT_EQ(lost.CloseError(), ZR_IO_DISK_FULL);
  ZrIoSetFaultHook(nullptr, nullptr);
  EXPECT_EQ(FileBytes(path).size(), 4u);
}

// A reader of this process asks for the data of a growing file by its name.
TEST_F(OutputFileTest, ReaderOfThisProcessGetsTheGatheredBytes) {
  std::string path = TempPath("follow.bin");
  ZrOutputFile out;
  ASSERT_EQ(Open(out, path), ZR_IO_OK);
  ASSERT_EQ(out.Append("abc", 3), ZR_IO_OK);  // the first piece goes at once
  ASSERT_EQ(out.Append("def", 3), ZR_IO_OK);
  EXPECT_EQ(FileBytes(path).size(), 3u);
  ZrOutputFlushPending((path + "x").c_str());
  EXPECT_EQ(FileBytes(path).size(), 3u);
  ZrOutputFlushPending(path.c_str());
  EXPECT_EQ(FileBytes(path).size(), 6u);
  EXPECT_EQ(out.Close(), ZR_IO_OK);
}

}  // namespace
