// The MP4 reader's block reads of a file: every answer equals the file's own
// bytes, nothing at or past the length at attaching is answered, reads in
// order load each block once, and a file that changes under the reader gives
// failures, never other bytes. Small blocks keep the files tiny.
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "mp4_internal.h"
#include "mp4_test_util.h"
#include "mp4v2.h"

using namespace mp4test;
using zrmp4::BlockFile;

namespace {

constexpr size_t kBlock = 64;
constexpr size_t kSlots = 3;

Bytes Pattern(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345;
    b[i] = (uint8_t)(x >> 16);
  }
  return b;
}

void Attach(BlockFile& f, const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(f.Attach(file));
}

struct ReadCase {
  const char* name;
  uint64_t offset;
  size_t n;
  bool ok;
};

// A file of 1000 bytes: 15 whole blocks of 64 and a last one of 40.
const ReadCase kReads[] = {
    {"inside one block", 10, 20, true},
    {"across two blocks", 60, 10, true},
    {"one byte short of a block", 1, kBlock - 1, true},
    {"a block's size, from the file", 100, kBlock, true},
    {"several blocks, from the file", 30, 3 * kBlock + 5, true},
    {"the last block, to the end", 960, 40, true},
    {"across into the last block", 950, 50, true},
    {"nothing at the end", 1000, 0, true},
    {"a byte at the end", 1000, 1, false},
    {"one byte past the end", 990, 11, false},
    {"starting past the end", 1200, 4, false},
    {"offset and length wrapping", UINT64_MAX - 2, 8, false},
    {"a length larger than anything", 0, SIZE_MAX, false},
};

TEST(Mp4BlockFile, ReadsAnswerTheFilesBytesOrFail) {
  TempFiles tmp;
  std::string path = tmp.Path("f.bin");
  Bytes want = Pattern(1000);
  WriteAll(path, want);
  for (bool cold : {true, false}) {
    BlockFile f(kBlock, kSlots);
    Attach(f, path);
    ASSERT_EQ(f.Length(), 1000u);
    if (!cold) {
      // The blocks that the cases touch already held, some since replaced.
      Bytes warm(1);
      for (uint64_t at = 0; at < 1000; at += 37) ASSERT_TRUE(f.Read(at, warm.data(), 1));
    }
    for (const ReadCase& c : kReads) {
      SCOPED_TRACE(std::string(c.name) + (cold ? " (cold)" : " (warm)"));
      Bytes got(c.ok ? c.n : 16, 0xEE);
      bool ok = f.Read(c.offset, got.data(), c.n);
      ASSERT_EQ(ok, c.ok);
      if (ok) {
        EXPECT_EQ(got, Bytes(want.begin() + c.offset, want.begin() + c.offset + c.n));
      }
      ok = f.ReadDirect(c.offset, got.data(), c.n);
      ASSERT_EQ(ok, c.ok);
      if (ok) {
        EXPECT_EQ(got, Bytes(want.begin() + c.offset, want.begin() + c.offset + c.n));
      }
    }
  }
}

// The system copies file data several times slower into memory a few bytes
// past a page boundary: every block, of every size, starts on a page.
TEST(Mp4BlockFile, EveryBlockIsPageAligned) {
  TempFiles tmp;
  std::string path = tmp.Path("f.bin");
  WriteAll(path, Pattern(5000));
  for (size_t blockSize : {(size_t)64, (size_t)1000, (size_t)4096, BlockFile::kBlockSize}) {
    SCOPED_TRACE(blockSize);
    BlockFile f(blockSize, BlockFile::kMaxBlocks);
    Attach(f, path);
    // Reads far apart fill every slot.
    Bytes b(1);
    for (uint64_t at = 0; at < 5000; at += blockSize < 600 ? blockSize : 600) ASSERT_TRUE(f.Read(at, b.data(), 1));
    size_t used = 0;
    for (size_t i = 0; i < BlockFile::kMaxBlocks; ++i) {
      const void* m = f.BlockMemory(i);
      if (!m) continue;
      ++used;
      EXPECT_EQ(0u, (uintptr_t)m % 4096) << "block " << i;
    }
    EXPECT_GE(used, 1u);
  }
}

TEST(Mp4BlockFile, ReadsInOrderLoadEachBlockOnce) {
  TempFiles tmp;
  std::string path = tmp.Path("f.bin");
  Bytes want = Pattern(1000);
  WriteAll(path, want);

  // One position walking the file in small pieces.
  {
    BlockFile f(kBlock, kSlots);
    Attach(f, path);
    Bytes got(want.size());
    for (size_t at = 0; at < want.size(); at += 7) {
      size_t n = want.size() - at < 7 ? want.size() - at : 7;
      ASSERT_TRUE(f.Read(at, got.data() + at, n));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(f.Loads(), 16u);
  }
  // Three positions far apart taking turns, as samples of interleaved tracks
  // do: no block is read twice while they fit the slots.
  {
    BlockFile f(kBlock, kSlots);
    Attach(f, path);
    uint8_t b[5];
    for (size_t step = 0; step < 60; step += 5) {
      for (size_t base : {0, 300, 640}) {
        ASSERT_TRUE(f.Read(base + step, b, sizeof b));
        EXPECT_EQ(0, memcmp(b, &want[base + step], sizeof b));
      }
    }
    EXPECT_EQ(f.Loads(), 4u);  // blocks 0; 4 and 5; 10
  }
  // A read of a block or more goes past the blocks.
  {
    BlockFile f(kBlock, kSlots);
    Attach(f, path);
    Bytes got(200);
    ASSERT_TRUE(f.Read(10, got.data(), got.size()));
    EXPECT_EQ(f.Loads(), 0u);
  }
}

// The reader's length is the one at attaching: bytes appended later are not
// served (the last block stays short), and bytes cut away later fail instead
// of coming back as anything else.
TEST(Mp4BlockFile, FileThatChangesAfterAttaching) {
  TempFiles tmp;
  std::string path = tmp.Path("f.bin");
  Bytes want = Pattern(1000);
  WriteAll(path, want);

  BlockFile grown(kBlock, kSlots);
  Attach(grown, path);
  Bytes more = Pattern(100, 2);
  {
    FILE* a = fopen(path.c_str(), "ab");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(fwrite(more.data(), 1, more.size(), a), more.size());
    fclose(a);
  }
  uint8_t b[8];
  ASSERT_TRUE(grown.Read(992, b, 8));
  EXPECT_EQ(0, memcmp(b, &want[992], 8));
  EXPECT_FALSE(grown.Read(996, b, 8));
  EXPECT_FALSE(grown.Read(1000, b, 1));
  EXPECT_FALSE(grown.ReadDirect(1000, b, 1));

  WriteAll(path, want);
  BlockFile cut(kBlock, kSlots);
  Attach(cut, path);
  ASSERT_EQ(truncate(path.c_str(), 500), 0);
  ASSERT_TRUE(cut.Read(440, b, 8));  // a whole block still there
  EXPECT_EQ(0, memcmp(b, &want[440], 8));
  ASSERT_TRUE(cut.Read(490, b, 8));  // its block is cut short, its bytes are not
  EXPECT_EQ(0, memcmp(b, &want[490], 8));
  EXPECT_FALSE(cut.Read(496, b, 8));
  EXPECT_FALSE(cut.Read(700, b, 8));
  EXPECT_FALSE(cut.ReadDirect(700, b, 8));
  // A failure leaves no state behind: the bytes there still read.
  ASSERT_TRUE(cut.Read(100, b, 8));
  EXPECT_EQ(0, memcmp(b, &want[100], 8));
}

// Samples of every size around the reader's real blocks: smaller ones that
// cross a block boundary, one larger than a block, one exactly a block, with
// small audio samples of another track between them. Read from the file in
// time order and backwards, each equals what was written and what a read of
// the same bytes from memory gives.
TEST(Mp4BlockFile, SamplesAroundTheBlocksOfARealFile) {
  TempFiles tmp;
  std::string path = tmp.Path("blocks.mp4");
  const size_t kReal = BlockFile::kBlockSize;
  const std::vector<uint32_t> sizes = {
      1000,  (uint32_t)kReal - 5000, 9000,  (uint32_t)kReal + (uint32_t)kReal / 2,
      3,     (uint32_t)kReal,        0,     70000,
      (uint32_t)kReal - 1, 5,        40000, 12};
  MP4FileHandle w = MP4CreateEx(path.c_str(), 3, 1, 1, nullptr, 0, nullptr, 0);
  ASSERT_NE(w, MP4_INVALID_FILE_HANDLE);
  MP4TrackId v = MP4AddH264VideoTrack(w, 1000, 200, 320, 240, 66, 0xC0, 30, 3);
  MP4TrackId a = MP4AddALawAudioTrack(w, 8000);
  ASSERT_NE(v, MP4_INVALID_TRACK_ID);
  ASSERT_NE(a, MP4_INVALID_TRACK_ID);
  // Chunks of one second: five video samples, then fifty audio samples.
  std::vector<Bytes> video, audio;
  for (size_t i = 0; i < sizes.size(); ++i) {
    video.push_back(Pattern(sizes[i], (uint32_t)i + 10));
    ASSERT_TRUE(MP4WriteSample(w, v, video.back().data(), (uint32_t)video.back().size(), 200, 0, true));
    for (int k = 0; k < 10; ++k) {
      audio.push_back(Pattern(160, (uint32_t)(1000 + audio.size())));
      ASSERT_TRUE(MP4WriteSample(w, a, audio.back().data(), 160, 160, 0, true));
    }
  }
  ASSERT_EQ(MP4Close(w, 0), 0);

  Bytes file = ReadAll(path);
  ASSERT_GT(file.size(), 4 * kReal);
  MP4FileHandle h = MP4Read(path.c_str());
  MP4FileHandle m = MP4ReadMemory(file.data(), file.size(), nullptr);
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
  ASSERT_NE(m, MP4_INVALID_FILE_HANDLE);
  auto check = [&](MP4TrackId track, MP4SampleId id, const Bytes& want) {
    SCOPED_TRACE("track " + std::to_string(track) + " sample " + std::to_string(id));
    ASSERT_EQ(MP4GetSampleSize(h, track, id), want.size());
    for (MP4FileHandle x : {h, m}) {
      Bytes got(want.size() + 1);
      uint8_t* p = got.data();
      uint32_t n = (uint32_t)got.size();
      ASSERT_TRUE(MP4ReadSample(x, track, id, &p, &n));
      ASSERT_EQ(n, want.size());
      got.resize(n);
      EXPECT_TRUE(got == want);
    }
  };
  // In time order: a video sample, then the ten audio samples of its 200 ms.
  for (size_t i = 0; i < video.size(); ++i) {
    check(v, (MP4SampleId)(i + 1), video[i]);
    for (size_t k = 10 * i; k < 10 * i + 10; ++k) check(a, (MP4SampleId)(k + 1), audio[k]);
  }
  for (size_t i = video.size(); i-- > 0;) check(v, (MP4SampleId)(i + 1), video[i]);
  EXPECT_EQ(MP4GetSampleSize(h, v, 0), 0u);
  EXPECT_EQ(MP4GetSampleSize(h, v, (MP4SampleId)video.size() + 1), 0u);
  EXPECT_EQ(MP4GetSampleSize(h, 99, 1), 0u);
  MP4Close(h, 0);
  MP4Close(m, 0);
}

}  // namespace
