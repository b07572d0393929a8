// The bounded reader and its writing twin at the size boundaries: reads that
// just fit and just do not, offsets that would wrap, child readers clamped to
// their parent, and 64-bit values.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zr_byte_reader.h"
#include "zr_byte_writer.h"

namespace {

// Each byte is its index plus one, so a value read back shows both the offset and the byte order
// used: 0x0201 can only come from offset 0 read little-endian.
const uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// Each row runs one operation on a fresh reader that sees only the first size bytes of kBytes. The
// rule checked throughout is all or nothing: an operation that does not fit reports false and
// leaves the position where it was.
TEST(ByteReader, ReadsAtTheSizeBoundaries) {
  enum Op { U8, U16LE, U24LE, U32LE, U64LE, U16BE, U24BE, U32BE, U64BE, FOURCC, SKIP, SEEK, PEEK32 };
  struct Case {
    const char* name;
    size_t size;   // bytes of kBytes the reader sees
    size_t start;  // position before the operation
    Op op;
    size_t arg;    // Skip / Seek / Peek offset
    bool ok;
    uint64_t value;
    // Equals start in the failing rows, and in the peek rows whether they succeed or not, because
    // a peek does not advance.
    size_t posAfter;
  } cases[] = {
      {"u8 last byte", 9, 8, U8, 0, true, 0x09, 9},
      {"u8 at end", 9, 9, U8, 0, false, 0, 9},
      {"u16le fits", 2, 0, U16LE, 0, true, 0x0201, 2},
      {"u16le one short", 1, 0, U16LE, 0, false, 0, 0},
      {"u24le", 3, 0, U24LE, 0, true, 0x030201, 3},
      {"u24be", 3, 0, U24BE, 0, true, 0x010203, 3},
      {"u32le fits", 4, 0, U32LE, 0, true, 0x04030201, 4},
      {"u32le one short", 3, 0, U32LE, 0, false, 0, 0},
      {"u32be one short after a byte", 4, 1, U32BE, 0, false, 0, 1},
      {"u64le fits", 8, 0, U64LE, 0, true, 0x0807060504030201ull, 8},
      {"u64be fits", 9, 1, U64BE, 0, true, 0x0203040506070809ull, 9},
      {"u64be one short", 8, 1, U64BE, 0, false, 0, 1},
      {"u16be", 2, 0, U16BE, 0, true, 0x0102, 2},
      {"u32be", 4, 0, U32BE, 0, true, 0x01020304, 4},
      {"fourcc", 4, 0, FOURCC, 0, true, 0x01020304, 4},
      {"skip to the end", 9, 0, SKIP, 9, true, 0, 9},
      {"skip one past", 9, 0, SKIP, 10, false, 0, 0},
      {"skip that would wrap", 9, 5, SKIP, SIZE_MAX, false, 0, 5},
      {"seek to the end", 9, 3, SEEK, 9, true, 0, 9},
      {"seek one past", 9, 3, SEEK, 10, false, 0, 3},
      {"peek last four", 9, 1, PEEK32, 4, true, 0x09080706, 1},
      {"peek one past", 9, 1, PEEK32, 5, false, 0, 1},
      {"peek offset that would wrap", 9, 1, PEEK32, SIZE_MAX - 1, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZrByteReader rd(kBytes, c.size);
    // Also exercises a seek to the very end: "u8 at end" starts at 9 of 9, which is a valid
    // position with nothing left to read.
    ASSERT_TRUE(rd.Seek(c.start));
    uint8_t v8 = 0;
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    uint64_t v64 = 0, got = 0;
    bool ok = false;
    // The comma operator runs the read before its result is widened into got, so one 64-bit
    // comparison serves all widths. Skip and Seek yield no value; got stays 0 for them, as their
    // rows expect.
    switch (c.op) {
      case U8: ok = rd.ReadU8(&v8), got = v8; break;
      case U16LE: ok = rd.ReadU16LE(&v16), got = v16; break;
      case U16BE: ok = rd.ReadU16BE(&v16), got = v16; break;
      case U24LE: ok = rd.ReadU24LE(&v32), got = v32; break;
      case U24BE: ok = rd.ReadU24BE(&v32), got = v32; break;
      case U32LE: ok = rd.ReadU32LE(&v32), got = v32; break;
      case U32BE: ok = rd.ReadU32BE(&v32), got = v32; break;
      case FOURCC: ok = rd.ReadFourCC(&v32), got = v32; break;
      case U64LE: ok = rd.ReadU64LE(&v64), got = v64; break;
      case U64BE: ok = rd.ReadU64BE(&v64), got = v64; break;
      case SKIP: ok = rd.Skip(c.arg); break;
      case SEEK: ok = rd.Seek(c.arg); break;
      case PEEK32: ok = rd.PeekU32LE(c.arg, &v32), got = v32; break;
    }
    EXPECT_EQ(ok, c.ok);
    // After a failed read only the return value and the position are checked, not what the output
    // variable holds.
    if (c.ok) {
      EXPECT_EQ(got, c.value);
    }
    EXPECT_EQ(rd.Pos(), c.posAfter);
  }
}

// ReadChild refuses a size the parent cannot supply and leaves the parent unmoved, while
// ChildClamped cuts the size down to what remains. From position 2 of 9, asking for 100 bytes
// gives a child of 7 and puts the parent at 9.
TEST(ByteReader, ChildrenStayInsideTheirParent) {
  struct Case {
    const char* name;
    size_t start;    // parent position
    size_t n;        // child size asked for
    bool exact;      // ReadChild, else ChildClamped
    bool ok;
    size_t childSize;
    size_t parentAfter;
  } cases[] = {
      {"exact child of the rest", 2, 7, true, true, 7, 9},
      {"exact child one too long", 2, 8, true, false, 0, 2},
      {"exact child of a 64-bit size", 2, SIZE_MAX, true, false, 0, 2},
      {"clamped child that fits", 2, 3, false, true, 3, 5},
      {"clamped child too long", 2, 100, false, true, 7, 9},
      {"clamped child of a 64-bit size", 2, (size_t)UINT64_MAX, false, true, 7, 9},
      {"empty child at the end", 9, 0, true, true, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZrByteReader parent(kBytes, sizeof kBytes);
    ASSERT_TRUE(parent.Seek(c.start));
    ZrByteReader child;
    // ChildClamped has no failure result, so ok keeps this value for the clamped rows.
    bool ok = true;
    if (c.exact)
      ok = parent.ReadChild(c.n, &child);
    else
      child = parent.ChildClamped(c.n);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(parent.Pos(), c.parentAfter);
    // For a refused child only the result and the parent's position matter; childSize in those
    // rows is not compared.
    if (!ok) continue;
    EXPECT_EQ(child.Size(), c.childSize);
    // The child reads only its own bytes, and whatever it reads the parent
    // stays where it was put.
    std::vector<uint8_t> all(child.Size() + 1);
    // The buffer is one byte longer than the child, so this read asks for one byte too many and
    // must fail as a whole. The full read after it succeeds only if the failed one consumed
    // nothing.
    EXPECT_FALSE(child.ReadBytes(all.data(), all.size()));
    EXPECT_TRUE(child.ReadBytes(all.data(), child.Size()));
    // The empty child starts at 9, where kBytes[9] would lie past the array.
    if (child.Size()) {
      EXPECT_EQ(all[0], kBytes[c.start]);
    }
    EXPECT_EQ(parent.Pos(), c.parentAfter);
  }
}

// The buffer takes 4 + 2 = 6 of its 8 bytes before a put fails, which leaves room that the failed
// writer must still refuse to use.
TEST(ByteWriter, FixedBufferFailsOnceFullAndStaysFailed) {
  uint8_t buf[8];
  ZrByteWriter w(buf, sizeof buf);
  w.PutU32BE(0x01020304);
  w.PutU16LE(0x0605);
  EXPECT_TRUE(w.Ok());
  w.PutU32LE(0xAABBCCDD);  // 4 bytes with 2 left: nothing is written
  EXPECT_FALSE(w.Ok());
  EXPECT_EQ(w.Size(), 6u);
  w.PutU8(0x07);           // sticky: later puts that would fit fail too
  EXPECT_EQ(w.Size(), 6u);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[4], 0x05);
  EXPECT_EQ(buf[5], 0x06);
  // Patches stay inside what was put.
  EXPECT_TRUE(w.PatchU32LE(2, 0x11223344));
  // A patch of 4 bytes at offset 2 covers bytes 2 to 5 and ends exactly at Size(). It succeeds
  // although the writer has already failed, since it touches only bytes already put.
  EXPECT_EQ(buf[2], 0x44);
  EXPECT_EQ(buf[5], 0x11);
  // 3 + 4 = 7 would fit the 8-byte buffer but passes the 6 bytes put, so the limit is Size() and
  // not the capacity.
  EXPECT_FALSE(w.PatchU32LE(3, 0));
  // SIZE_MAX - 1 + 4 wraps round to 2, which a plain sum compared with Size() would let through.
  EXPECT_FALSE(w.PatchU32BE(SIZE_MAX - 1, 0));
}

// With no buffer given, the writer grows its own storage. The bytes carry no tags, so the reads
// below must follow the puts in the same order and widths.
TEST(ByteWriter, GrowingStorageWithEveryByteOrder) {
  ZrByteWriter w;
  w.PutU8(0xFF);
  w.PutU16BE(0x0102);
  w.PutU24BE(0x030405);
  w.PutU32LE(0x09080706);
  w.PutU64BE(0x0A0B0C0D0E0F1011ull);
  w.PutU64LE(0x1918171615141312ull);
  w.PutFourCC(ZrFourCC("moov"));
  // These three bytes count towards Size() but are not read back below.
  w.PutZeros(3);
  ASSERT_TRUE(w.Ok());
  ASSERT_EQ(w.Size(), 1u + 2 + 3 + 4 + 8 + 8 + 4 + 3);
  // Read back with the reader, order for order.
  ZrByteReader rd(w.Data(), w.Size());
  uint8_t b = 0;
  uint16_t s = 0;
  uint32_t u24 = 0, u32 = 0, cc = 0;
  uint64_t be = 0, le = 0;
  // The && chain stops at the first read that fails, so no later field is read from a wrong
  // offset.
  ASSERT_TRUE(rd.ReadU8(&b) && rd.ReadU16BE(&s) && rd.ReadU24BE(&u24) && rd.ReadU32LE(&u32) &&
              rd.ReadU64BE(&be) && rd.ReadU64LE(&le) && rd.ReadFourCC(&cc));
  EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(s, 0x0102);
  EXPECT_EQ(u24, 0x030405u);
  EXPECT_EQ(u32, 0x09080706u);
  EXPECT_EQ(be, 0x0A0B0C0D0E0F1011ull);
  EXPECT_EQ(le, 0x1918171615141312ull);
  EXPECT_EQ(cc, ZrFourCC("moov"));
  // A 64-bit size patched in place, as an mdat header is.
  EXPECT_TRUE(w.PatchU64BE(6 + 4, 0x0000000123456789ull));
  // The patched field starts at 1 + 2 + 3 + 4 = 10, just after the 32-bit put, hence the skip of
  // 10. A new reader is needed because rd has already moved past it.
  ZrByteReader again(w.Data(), w.Size());
  ASSERT_TRUE(again.Skip(10));
  ASSERT_TRUE(again.ReadU64BE(&be));
  EXPECT_EQ(be, 0x0000000123456789ull);
  // Unchecked helpers agree with the checked ones.
  uint8_t raw[4];
  // raw is reused for each pair, so each load must directly follow its own store; the 16-bit pair
  // uses only the first two bytes.
  ZrStoreU32LE(raw, 0xA1B2C3D4);
  EXPECT_EQ(ZrLoadU32LE(raw), 0xA1B2C3D4u);
  ZrStoreU32BE(raw, 0xA1B2C3D4);
  EXPECT_EQ(ZrLoadU32BE(raw), 0xA1B2C3D4u);
  ZrStoreU16LE(raw, 0xBEEF);
  EXPECT_EQ(ZrLoadU16LE(raw), 0xBEEF);
}

}  // namespace
