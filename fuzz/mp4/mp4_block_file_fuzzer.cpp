// The MP4 reader's block reads against the file's bytes: the input picks a
// block size and a number of blocks, a file length and contents, a length
// change after attaching (growth or a cut), and a list of reads. Every read
// must answer exactly what the file held at attaching, or fail where those
// bytes are gone or were never there.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mp4_internal.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint32_t Take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = v << 8 | (n ? *p : 0);
      if (n) {
        ++p;
        --n;
      }
    }
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const size_t block = 1 + in.Take(1) % 64;
  const size_t blocks = 1 + in.Take(1) % 5;
  const size_t length = in.Take(2) % 2048;
  const uint32_t change = in.Take(2);  // high bit: cut, else growth; low bits: how much
  std::vector<uint8_t> file(length);
  for (size_t i = 0; i < length; ++i) file[i] = (uint8_t)(i * 131 + (i >> 8) + 7);

  static char path[64];
  if (!path[0]) {
    snprintf(path, sizeof path, "/tmp/zr_mp4_block_fuzz_%d", (int)getpid());
    atexit([] { unlink(path); });
  }
  FILE* w = fopen(path, "wb");
  if (!w) return 0;
  if (length && fwrite(file.data(), 1, length, w) != length) {
    fclose(w);
    return 0;
  }
  fclose(w);

  zrmp4::BlockFile f(block, blocks);
  FILE* r = fopen(path, "rb");
  if (!r || !f.Attach(r)) __builtin_trap();
  if (f.Length() != length) __builtin_trap();
  // After attaching the file may grow or shrink; only bytes still there and
  // below the length at attaching may be answered.
  size_t still = length;
  if (change & 0x8000) {
    still = length - (change & 0x7FF) % (length + 1);
    if (truncate(path, (off_t)still) != 0) return 0;
  } else if (change & 0x7FF) {
    FILE* a = fopen(path, "ab");
    if (a) {
      std::vector<uint8_t> more(change & 0x7FF, 0xA5);
      (void)fwrite(more.data(), 1, more.size(), a);
      fclose(a);
    }
  }

  std::vector<uint8_t> out;
  while (in.n >= 3) {
    uint64_t offset = in.Take(2) % 2304;  // past the end too
    size_t n = in.Take(1);
    if (n >= 250) n = (n - 250) * 100;  // reads of several blocks
    bool direct = (offset & 1) && (n & 1);
    out.assign(n + 1, 0xEE);
    bool ok = direct ? f.ReadDirect(offset, out.data(), n) : f.Read(offset, out.data(), n);
    bool inside = offset <= length && n <= length - offset;
    if (ok && !inside) __builtin_trap();
    if (ok && n && memcmp(out.data(), file.data() + offset, n) != 0) __builtin_trap();
    // Bytes that are still there and inside the length are always answered.
    if (!ok && offset <= still && n <= still - offset) __builtin_trap();
  }
  return 0;
}
