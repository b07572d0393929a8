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

}  // namespace
