// Reading: a small hand-made file with one-byte mutations, the sample for a
// time, and the behaviour of the getters.
#include "mp4_test_util.h"
#include "mp4v2.h"

using namespace mp4test;

namespace {

// Builds boxes with their sizes filled in.
struct Builder {
  Bytes b;
  std::vector<size_t> open;
  void U8(uint8_t v) { b.push_back(v); }
  void U16(uint16_t v) { U8((uint8_t)(v >> 8)), U8((uint8_t)v); }
  void U32(uint32_t v) { U16((uint16_t)(v >> 16)), U16((uint16_t)v); }
  void U64(uint64_t v) { U32((uint32_t)(v >> 32)), U32((uint32_t)v); }
  void Text(const char* s) { b.insert(b.end(), s, s + strlen(s)); }
  void Zeros(size_t n) { b.insert(b.end(), n, 0); }
  void Begin(const char* type) {
    open.push_back(b.size());
    U32(0);
    Text(type);
  }
  void End() {
    size_t at = open.back();
    open.pop_back();
    uint32_t size = (uint32_t)(b.size() - at);
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(size >> (24 - 8 * i));
  }
};

// The fixture: one A-law track of four samples of two bytes in two chunks.
//   ftyp (16)    "isom", minor 0
//   mdat (16)    "a1" "a2" | "b1" "b2"     samples at 24, 26 | 28, 30
//   moov
//     mvhd       version 0, time scale 1000, duration 80
//     trak
//       tkhd     version 0, id 1
//       mdia
//         mdhd   version 0, time scale 8000, duration 640
//         hdlr   "soun"
//         minf
//           stbl
//             stsd   one "alaw" entry, 1 channel
//             stts   (4 samples, 160)
//             stss   [1, 3]
//             stsz   sizes 2 2 2 2
//             stsc   (chunk 1, 2 samples, entry 1)
//             stco   written with a 64-bit header (size 1): offsets 24, 28
//     udta       empty
// With entries = 2 the stsd holds a second, "ulaw" entry.
Bytes Fixture(int entries = 1) {
  Builder x;
  x.Begin("ftyp");
  x.Text("isom");
  x.U32(0);
  x.End();
  x.Begin("mdat");
  x.Text("a1a2b1b2");
  x.End();
  x.Begin("moov");
  x.Begin("mvhd");
  x.U32(0);
  x.U32(0), x.U32(0), x.U32(1000), x.U32(80);
  x.Zeros(80);
  x.End();
  x.Begin("trak");
  x.Begin("tkhd");
  x.U32(1);
  x.U32(0), x.U32(0), x.U32(1), x.U32(0), x.U32(80);
  x.Zeros(60);
  x.End();
  x.Begin("mdia");
  x.Begin("mdhd");
  x.U32(0);
  x.U32(0), x.U32(0), x.U32(8000), x.U32(640);
  x.U32(0x55C40000);
  x.End();
  x.Begin("hdlr");
  x.U32(0), x.U32(0);
  x.Text("soun");
  x.Zeros(13);
  x.End();
  x.Begin("minf");
  x.Begin("stbl");
  x.Begin("stsd");
  x.U32(0), x.U32((uint32_t)entries);
  for (int i = 0; i < entries; ++i) {
    x.Begin(i ? "ulaw" : "alaw");
    x.Zeros(6), x.U16(1), x.Zeros(8), x.U16(1), x.U16(16), x.Zeros(4), x.U32(8000u << 16);
    x.End();
  }
  x.End();
  x.Begin("stts");
  x.U32(0), x.U32(1), x.U32(4), x.U32(160);
  x.End();
  x.Begin("stss");
  x.U32(0), x.U32(2), x.U32(1), x.U32(3);
  x.End();
  x.Begin("stsz");
  x.U32(0), x.U32(0), x.U32(4), x.U32(2), x.U32(2), x.U32(2), x.U32(2);
  x.End();
  x.Begin("stsc");
  x.U32(0), x.U32(1), x.U32(1), x.U32(2), x.U32(1);
  x.End();
  size_t stco = x.b.size();
  x.U32(1), x.Text("stco"), x.U64(32);
  x.U32(0), x.U32(2), x.U32(24), x.U32(28);
  EXPECT_EQ(x.b.size() - stco, 32u);
  x.End();  // stbl
  x.End();  // minf
  x.End();  // mdia
  x.End();  // trak
  x.Begin("udta");
  x.End();
  x.End();  // moov
  return x.b;
}

// Offset of the first occurrence of a FourCC (a box's type field).
size_t TypeAt(const Bytes& f, const char* type) {
  for (size_t i = 0; i + 4 <= f.size(); ++i)
    if (memcmp(&f[i], type, 4) == 0) return i;
  ADD_FAILURE() << type;
  return 0;
}

enum Outcome { kReads, kRefused };

struct Mutation {
  const char* name;
  const char* box;   // FourCC whose type field the offset counts from
  int offset;        // from the type field (-4 is the size's first byte)
  uint8_t value;
  int result;        // MP4_READ_*
  int samples;       // samples of track 1 when read
  bool sample3Reads; // MP4ReadSample of sample 3
  bool sample3Sync;
};

const Mutation kMutations[] = {
    {"Unchanged", "ftyp", 0, 'f', MP4_READ_OK, 4, true, true},
    // The trak says it is longer than moov: it is clamped to moov.
    {"ChildLongerThanParent", "trak", -2, 0x7F, MP4_READ_OK, 4, true, true},
    // udta's size 0 runs to the end of moov.
    {"SizeZeroToTheEndOfTheParent", "udta", -1, 0, MP4_READ_OK, 4, true, true},
    // stco's 64-bit size smaller than its 16-byte header.
    {"LargeSizeSmallerThanHeader", "stco", 11, 8, MP4_READ_DAMAGED, 0, false, false},
    {"SizeSmallerThanHeader", "stts", -1, 4, MP4_READ_DAMAGED, 0, false, false},
    // An unknown FourCC is skipped: without stss every sample is a sync sample.
    {"UnknownFourCC", "stss", 3, 'x', MP4_READ_OK, 4, true, true},
    // 0x40000004 sizes of 4 bytes wrap a 32-bit product.
    {"CountThatOverflows", "stsz", 12, 0x40, MP4_READ_DAMAGED, 0, false, false},
    {"SttsDisagreesWithStsz", "stts", 15, 3, MP4_READ_DAMAGED, 0, false, false},
    {"StscFirstChunkZero", "stsc", 15, 0, MP4_READ_DAMAGED, 0, false, false},
    {"StssNotIncreasing", "stss", 19, 1, MP4_READ_DAMAGED, 0, false, false},
    // The second chunk lies past the end of the file: its samples do not read.
    {"ChunkOffsetPastTheEnd", "stco", 24, 0x7F, MP4_READ_OK, 4, false, false},
    // An mvex (here with no trex) makes the file fragmented: the samples
    // moov holds are read first, as fragmented files may begin so.
    {"FragmentedByMvex", "udta", 0, 'm', MP4_READ_OK, 4, true, true},  // patched below
    {"NoMoov", "moov", 3, 'x', MP4_READ_NO_MOOV, 0, false, false},
    // A top-level moof without track fragments adds nothing.
    {"TopLevelMoof", "mdat", 0, 'm', MP4_READ_OK, 4, true, true},  // patched below
};

class MutatedFixture : public testing::TestWithParam<Mutation> {};

TEST_P(MutatedFixture, ReadsOrRefuses) {
  const Mutation& m = GetParam();
  Bytes f = Fixture();
  size_t at = TypeAt(f, m.box);
  int want = m.result;
  if (std::string(m.name) == "FragmentedByMvex" || std::string(m.name) == "TopLevelMoof") {
    memcpy(&f[at], std::string(m.name) == "TopLevelMoof" ? "moof" : "mvex", 4);
  } else {
    f[at + m.offset] = m.value;
  }
  int result = -1;
  MP4FileHandle h = MP4ReadMemory(f.data(), f.size(), &result);
  EXPECT_EQ(result, want);
  if (want != MP4_READ_OK) {
    EXPECT_EQ(h, MP4_INVALID_FILE_HANDLE);
    return;
  }
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
  ASSERT_EQ(MP4GetNumberOfTracks(h), 1u);
  EXPECT_EQ(MP4FindTrackId(h, 0), 1u);
  EXPECT_EQ((int)MP4GetTrackNumberOfSamples(h, 1), m.samples);
  uint8_t* data = nullptr;
  uint32_t size = 0;
  MP4Timestamp start = 0;
  MP4Duration duration = 0, offset = 1;
  bool sync = false;
  ASSERT_TRUE(MP4ReadSample(h, 1, 2, &data, &size, &start, &duration, &offset, &sync));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "a2");
  EXPECT_EQ(start, 160u);
  EXPECT_EQ(duration, 160u);
  EXPECT_EQ(offset, 0u);
  MP4Free(data);
  data = nullptr;
  EXPECT_EQ(MP4ReadSample(h, 1, 3, &data, &size, &start, &duration, &offset, &sync), m.sample3Reads);
  if (m.sample3Reads) {
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "b1");
    EXPECT_EQ(sync, m.sample3Sync);
    EXPECT_EQ(start, 320u);
    MP4Free(data);
  }
  data = nullptr;
  EXPECT_FALSE(MP4ReadSample(h, 1, 0, &data, &size));
  EXPECT_FALSE(MP4ReadSample(h, 1, 5, &data, &size));
  MP4Close(h, 0);
}

INSTANTIATE_TEST_SUITE_P(Mp4Layer, MutatedFixture, testing::ValuesIn(kMutations),
                         [](const testing::TestParamInfo<Mutation>& i) { return i.param.name; });

TEST(Mp4Read, FixtureGetters) {
  Bytes f = Fixture();
  MP4FileHandle h = MP4ReadMemory(f.data(), f.size(), nullptr);
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
  EXPECT_STREQ(MP4GetTrackType(h, 1), "soun");
  EXPECT_STREQ(MP4GetTrackMediaDataName(h, 1), "alaw");
  EXPECT_EQ(MP4GetTrackTimeScale(h, 1), 8000u);
  EXPECT_EQ(MP4GetTrackTimeScale(h, 2), 0u);
  EXPECT_EQ(MP4GetTimeScale(h), 1000u);
  EXPECT_EQ(MP4GetDuration(h), 80u);
  EXPECT_EQ(MP4GetTrackAudioChannels(h, 1), 1);
  EXPECT_EQ(MP4GetTrackAudioMpeg4Type(h, 1), 0);
  EXPECT_EQ(MP4GetTrackFixedSampleDuration(h, 1), 160u);
  EXPECT_EQ(MP4GetTrackBitRate(h, 1), 8u * 8000 / 80);  // 8 bytes in 80 ms
  EXPECT_EQ(MP4GetTrackMaxSampleSize(h, 1), 2u);
  uint8_t **a, **b;
  uint32_t *as, *bs;
  ASSERT_TRUE(MP4GetTrackH264SeqPictHeaders(h, 1, &a, &as, &b, &bs));  // not avc1
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  uint32_t len = 0;
  EXPECT_FALSE(MP4GetTrackH264LengthSize(h, 1, &len));
  // A buffer of the caller: too small fails, big enough is used.
  uint8_t buf[2];
  uint8_t* p = buf;
  uint32_t room = 1;
  EXPECT_FALSE(MP4ReadSample(h, 1, 1, &p, &room));
  room = 2;
  ASSERT_TRUE(MP4ReadSample(h, 1, 1, &p, &room));
  EXPECT_EQ(p, buf);
  EXPECT_EQ(memcmp(buf, "a1", 2), 0);
  char* info = MP4Info(h);
  EXPECT_STREQ(info, "Track\tType\tInfo\n1\taudio\talaw, 0.080 secs, 1 kbps, 8000 Hz\n");
  MP4Free(info);
  MP4Close(h, 0);
}

// Several sample entries: no single media data name, samples still read.
TEST(Mp4Read, SeveralSampleEntries) {
  Bytes f = Fixture(2);
  MP4FileHandle h = MP4ReadMemory(f.data(), f.size(), nullptr);
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
  EXPECT_EQ(MP4GetTrackMediaDataName(h, 1), nullptr);
  EXPECT_EQ(MP4GetTrackAudioChannels(h, 1), 1);
  uint8_t* data = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(MP4ReadSample(h, 1, 4, &data, &size));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "b2");
  MP4Free(data);
  MP4Close(h, 0);
}

TEST(Mp4Read, NestingDeeperThanSixteenIsRefused) {
  for (int depth : {15, 17}) {
    Builder x;
    x.Begin("moov");
    x.Begin("mvhd");
    x.U32(0), x.U32(0), x.U32(0), x.U32(1000), x.U32(0);
    x.End();
    // mdia boxes inside each other: containers to the parser wherever they are.
    for (int i = 1; i < depth; ++i) x.Begin("mdia");
    for (int i = 1; i < depth; ++i) x.End();
    x.End();
    int result = -1;
    MP4FileHandle h = MP4ReadMemory(x.b.data(), x.b.size(), &result);
    EXPECT_EQ(result, depth <= 16 ? MP4_READ_OK : MP4_READ_DAMAGED) << depth;
    MP4Close(h, 0);
  }
}

TEST(Mp4Read, MissingAndEmptyFiles) {
  int result = -1;
  EXPECT_EQ(MP4ReadWithResult("/nonexistent/file.mp4", &result), MP4_INVALID_FILE_HANDLE);
  EXPECT_EQ(result, MP4_READ_OPEN_FAILED);
  EXPECT_EQ(MP4Read(nullptr), MP4_INVALID_FILE_HANDLE);
  EXPECT_EQ(MP4ReadMemory(nullptr, 0, &result), MP4_INVALID_FILE_HANDLE);
  EXPECT_NE(result, MP4_READ_OK);
}

// A recording whose process died before the close: ftyp, free, mdat, no moov.
TEST(Mp4Read, UnclosedRecordingHasNoMoov) {
  Bytes f = Fixture();
  f.resize(TypeAt(f, "moov") - 4);
  int result = -1;
  EXPECT_EQ(MP4ReadMemory(f.data(), f.size(), &result), MP4_INVALID_FILE_HANDLE);
  EXPECT_EQ(result, MP4_READ_NO_MOOV);
}

// 50 samples of 3600 ticks with sync samples 1 and 26.
TEST(Mp4Read, SampleIdFromTime) {
  TempFiles tmp;
  std::string path = tmp.Path("time.mp4");
  MP4FileHandle w = MP4CreateEx(path.c_str(), 3, 1, 1, nullptr, 0, nullptr, 0);
  MP4TrackId v = MP4AddH264VideoTrack(w, 90000, MP4_INVALID_DURATION, 320, 240, 66, 0, 30, 3);
  uint8_t b[8] = {};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(MP4WriteSample(w, v, b, sizeof b, 3600, 0, i == 0 || i == 25));
  ASSERT_EQ(MP4Close(w, 0), 0);
  MP4FileHandle h = MP4Read(path.c_str());
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
  struct {
    MP4Timestamp when;
    MP4SampleId any, sync;
  } cases[] = {{0, 1, 1}, {3599, 1, 1}, {3600, 2, 26}, {90000, 26, 26}, {90001, 26, 26},
               {176400, 50, 0}, {180000, 51, 0}, {180001, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(MP4GetSampleIdFromTime(h, v, c.when, false), c.any) << c.when;
    EXPECT_EQ(MP4GetSampleIdFromTime(h, v, c.when, true), c.sync) << c.when;
  }
  EXPECT_EQ(MP4GetSampleIdFromTime(h, v + 1, 0, false), 0u);
  bool sync = true;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(MP4ReadSample(h, v, 2, &data, &size, nullptr, nullptr, nullptr, &sync));
  EXPECT_FALSE(sync);
  MP4Free(data);
  MP4Close(h, 0);
}

// Without stss every sample is a sync sample: the want-sync answer is the
// sample itself, even at the end.
TEST(Mp4Read, SampleIdFromTimeWithoutStss) {
  TempFiles tmp;
  std::string path = tmp.Path("allsync.mp4");
  MP4FileHandle w = MP4CreateEx(path.c_str(), 3, 1, 1, nullptr, 0, nullptr, 0);
  MP4TrackId a = MP4AddALawAudioTrack(w, 8000);
  uint8_t b[160] = {};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(MP4WriteSample(w, a, b, sizeof b));
  ASSERT_EQ(MP4Close(w, 0), 0);
  MP4FileHandle h = MP4Read(path.c_str());
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
  EXPECT_EQ(MP4GetSampleIdFromTime(h, a, 1000, true), 7u);
  EXPECT_EQ(MP4GetSampleIdFromTime(h, a, 1600, true), 11u);
  MP4Close(h, 0);
}

}  // namespace
