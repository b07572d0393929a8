// Helpers of the box definition tests: the bytes a writer holds, and the
// payload of the one box they make after its header is checked.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "zr_byte_reader.h"
#include "zr_byte_writer.h"

namespace boxtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Of(const ZrByteWriter& w) { return Bytes(w.Data(), w.Data() + w.Size()); }

inline ZrByteReader Payload(const Bytes& b, const char* type) {
  EXPECT_GE(b.size(), 8u);
  if (b.size() < 8) return ZrByteReader();
  uint32_t size = (uint32_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
  EXPECT_EQ(size, b.size());
  EXPECT_EQ(0, memcmp(b.data() + 4, type, 4));
  return ZrByteReader(b.data() + 8, b.size() - 8);
}

// box written by write is `size` bytes with its header and reads back by
// read into *back, every byte of it.
template <class Box>
void RoundTrip(void (*write)(ZrByteWriter&, const Box&), bool (*read)(ZrByteReader&, Box*),
               const Box& box, const char* type, size_t size, Box* back) {
  ZrByteWriter w;
  write(w, box);
  const Bytes b = Of(w);
  EXPECT_EQ(size, b.size()) << type;
  ZrByteReader r = Payload(b, type);
  ASSERT_TRUE(read(r, back)) << type;
  EXPECT_EQ(0u, r.Remaining()) << type;
}

}  // namespace boxtest
