// Files written by the MP4 layer, parsed back box by box with the tests'
// own walker.
#include <functional>

#include "mp4_test_util.h"
#include "mp4v2.h"

using namespace mp4test;

namespace {

// A small H.264 SPS (Baseline, 320x240) and PPS; the layer only copies them.
const uint8_t kSps[] = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xE8, 0x40};
const uint8_t kPps[] = {0x68, 0xCE, 0x3C, 0x80};

// Both 64-bit flags matter to the checks below: they lead to co64 offsets and version 1 headers.
// The last 1 brings in moov/iods; ThirtyTwoBitFlavour passes 0 there and finds none.
MP4FileHandle Create(const std::string& path) {
  return MP4CreateEx(path.c_str(), MP4_CREATE_64BIT_DATA | MP4_CREATE_64BIT_TIME, 1, 1, nullptr, 0,
                     nullptr, 0);
}

// The profile, compatibility and level arguments are bytes 1 to 3 of kSps, so the track agrees
// with the parameter set it receives. The final 3 is the NAL length size minus one, which shows up
// as 0xFF (0xFC | 3) in avcC. With the default time scale of 1000, sample durations are in
// milliseconds.
MP4TrackId AddVideo(MP4FileHandle h, uint32_t timeScale = 1000) {
  MP4TrackId t = MP4AddH264VideoTrack(h, timeScale, MP4_INVALID_DURATION, 320, 240, kSps[1],
                                      kSps[2], kSps[3], 3);
  MP4AddH264SequenceParameterSet(h, t, kSps, sizeof kSps);
  MP4AddH264PictureParameterSet(h, t, kPps, sizeof kPps);
  return t;
}

// A negative composition offset has to be passed cast to the unsigned MP4Duration, as RunScript
// does. The result is returned, not asserted, so that callers can ASSERT on it and stop.
bool Write(MP4FileHandle h, MP4TrackId t, uint32_t size, MP4Duration d, MP4Duration offset = 0,
           bool sync = true) {
  // The fill byte is the size modulo 256 (300 gives 0x2C), so samples of nearby sizes also differ
  // in content and a mixed-up sample shows in a comparison.
  Bytes b(size, (uint8_t)size);
  return MP4WriteSample(h, t, b.data(), size, d, offset, sync);
}

struct Table {
  uint32_t version;
  std::vector<uint32_t> words;  // every 32-bit value after the entry count
  uint32_t count;
};

// A full box of 32-bit fields: version, then the values after the flags.
Table ReadTable(const Bytes& f, const Box& b) {
  Table t{};
  t.version = f[b.Body()];
  // Starts behind the version and flags, so words[0] is the entry count in boxes such as stts or
  // stsc. A tail shorter than four bytes is left out.
  for (uint64_t at = b.Body() + 4; at + 4 <= b.End(); at += 4) t.words.push_back(U32(&f[at]));
  t.count = t.words.empty() ? 0 : t.words[0];
  return t;
}

// Returns the 32-bit values behind the count as one flat list, without grouping them into records:
// an stts entry takes two words, an stsc entry three, and a co64 offset two, high word first. A
// box that isn't there fails the test and gives an empty list.
std::vector<uint32_t> Entries(const Bytes& f, const std::string& path) {
  Box b = Find(f, path);
  EXPECT_TRUE(b.found) << path;
  if (!b.found) return {};
  Table t = ReadTable(f, b);
  return std::vector<uint32_t>(t.words.begin() + 1, t.words.end());
}

// Ends in a slash so that a box name can be appended directly. Find takes the first trak for it,
// so a check on a second track has to spell out "trak#2".
const std::string kStbl = "moov/trak/mdia/minf/stbl/";

// One row of the table: write fills a freshly created file, and check gets the bytes of that file
// after it was closed.
struct WrittenCase {
  const char* name;
  std::function<void(MP4FileHandle)> write;
  std::function<void(const Bytes&)> check;
};

const WrittenCase kWritten[] = {
    {"LayoutFtypFreeMdatMoovFree",
     [](MP4FileHandle h) {
       MP4TrackId v = AddVideo(h);
       for (int i = 0; i < 3; ++i) ASSERT_TRUE(Write(h, v, 100, 40));
     },
     [](const Bytes& f) {
       std::vector<Box> top = Mp4Children(f, 0, f.size());
       ASSERT_EQ(top.size(), 5u);
       EXPECT_EQ(top[0].type, "ftyp");
       // 8 bytes of header, 4 of major brand, 4 of minor version and two compatible brands of 4
       // each.
       EXPECT_EQ(top[0].size, 24u);
       EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[8]), 4), "mp42");
       EXPECT_EQ(U32(&f[12]), 0u);
       EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[16]), 8), "mp42isom");
       EXPECT_EQ(top[1].type, "free");
       EXPECT_EQ(top[1].size, 136u);
       EXPECT_EQ(top[2].type, "mdat");
       EXPECT_EQ(top[2].header, 16u);  // size32 1 and a 64-bit size
       EXPECT_EQ(top[2].size, 16u + 300u);
       EXPECT_EQ(top[3].type, "moov");
       EXPECT_EQ(top[4].type, "free");
       EXPECT_EQ(top[4].size, 136u);
       EXPECT_EQ(top[4].End(), f.size());
       // iods: tag 0x10, 4-byte length 7, OD id 1, five profile levels 0xFF.
       Box iods = Find(f, "moov/iods");
       ASSERT_TRUE(iods.found);
       EXPECT_EQ(iods.size, 24u);
       // The four length bytes carry 7 bits each, so 0x80 0x80 0x80 0x07 means 7: the two bytes
       // 0x00 0x4F and the five levels. The top ten bits of 0x004F are the OD id 1.
       const uint8_t want[] = {0, 0, 0, 0, 0x10, 0x80, 0x80, 0x80, 0x07, 0x00, 0x4F,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
       EXPECT_EQ(Bytes(&f[iods.Body()], &f[iods.End()]), Bytes(want, want + sizeof want));
       EXPECT_TRUE(Find(f, kStbl + "co64").found);
       EXPECT_FALSE(Find(f, kStbl + "stco").found);
       EXPECT_FALSE(Find(f, "moov/trak/edts").found);
       // 176 is ftyp (24) plus free (136) plus the 16-byte mdat header. A change to any of these
       // sizes moves the first chunk and the other tests that expect 176.
       EXPECT_EQ(Entries(f, kStbl + "co64"), (std::vector<uint32_t>{0, 176}));  // 64-bit: high, low
     }},
    {"VersionOneHeadersAndDurations",
     [](MP4FileHandle h) {
       MP4TrackId v = AddVideo(h, 90000);
       for (int i = 0; i < 50; ++i) ASSERT_TRUE(Write(h, v, 10, 3600, 0, i % 25 == 0));
       MP4TrackId a = MP4AddALawAudioTrack(h, 8000);
       // MP4_INVALID_DURATION makes the writer use the track's own fixed duration, 160 ticks here.
       // 90 samples make 14400 ticks or 1.8 s, shorter than the 2 s of video, so the movie
       // duration has to come from the video track.
       for (int i = 0; i < 90; ++i) ASSERT_TRUE(Write(h, a, 160, MP4_INVALID_DURATION));
     },
     [](const Bytes& f) {
       Box mvhd = Find(f, "moov/mvhd");
       ASSERT_TRUE(mvhd.found);
       EXPECT_EQ(f[mvhd.Body()], 1);                      // version 1
       // In version 1 the creation and modification times take 8 bytes each, which puts the time
       // scale at 4 + 8 + 8 = 20 and the 64-bit duration at 24. These offsets don't hold for a
       // version 0 header.
       EXPECT_EQ(U32(&f[mvhd.Body() + 20]), 1000u);       // time scale
       EXPECT_EQ(U64(&f[mvhd.Body() + 24]), 2000u);       // the longer track, in ms
       Box tkhd = Find(f, "moov/trak/tkhd");
       EXPECT_EQ(f[tkhd.Body()], 1);
       EXPECT_EQ(U32(&f[tkhd.Body()]) & 0xFFFFFF, 1u);    // flags: enabled
       EXPECT_EQ(U32(&f[tkhd.Body() + 20]), 1u);          // track id
       EXPECT_EQ(U64(&f[tkhd.Body() + 28]), 2000u);       // 180000 ticks at 90 kHz
       // The 36-byte matrix fills offsets 52 to 87, so width and height follow at 88 and 92.
       EXPECT_EQ(U32(&f[tkhd.Body() + 88]), 320u << 16);  // width 16.16
       EXPECT_EQ(U32(&f[tkhd.Body() + 92]), 240u << 16);
       Box mdhd = Find(f, "moov/trak/mdia/mdhd");
       EXPECT_EQ(f[mdhd.Body()], 1);
       EXPECT_EQ(U32(&f[mdhd.Body() + 20]), 90000u);
       EXPECT_EQ(U64(&f[mdhd.Body() + 24]), 180000u);
       // Three letters of 5 bits, each less 0x60: u = 21, n = 14, d = 4, so 21 * 1024 + 14 * 32 +
       // 4 = 0x55C4.
       EXPECT_EQ(U16(&f[mdhd.Body() + 32]), 0x55C4);      // "und"
       Box hdlr = Find(f, "moov/trak/mdia/hdlr");
       EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[hdlr.Body() + 8]), 4), "vide");
       Box atkhd = Find(f, "moov/trak#2/tkhd");
       EXPECT_EQ(U64(&f[atkhd.Body() + 28]), 1800u);      // 90 x 160 ticks at 8 kHz
       EXPECT_EQ(U16(&f[atkhd.Body() + 48]), 0x0100);     // volume of a sound track
       Box amdhd = Find(f, "moov/trak#2/mdia/mdhd");
       EXPECT_EQ(U64(&f[amdhd.Body() + 24]), 14400u);
     }},
    {"AvcCFromTheTrackArguments",
     [](MP4FileHandle h) {
       MP4TrackId v = AddVideo(h);
       MP4AddH264SequenceParameterSet(h, v, kSps, sizeof kSps);  // duplicate: skipped
       ASSERT_TRUE(Write(h, v, 10, 40));
     },
     [](const Bytes& f) {
       Box avc1 = Find(f, kStbl + "stsd/avc1");
       ASSERT_TRUE(avc1.found);
       EXPECT_EQ(U16(&f[avc1.Body() + 6]), 1u);     // data reference index
       EXPECT_EQ(U16(&f[avc1.Body() + 24]), 320u);
       EXPECT_EQ(U16(&f[avc1.Body() + 26]), 240u);
       // 72 dpi in 16.16 fixed point.
       EXPECT_EQ(U32(&f[avc1.Body() + 28]), 0x00480000u);
       EXPECT_EQ(U16(&f[avc1.Body() + 40]), 1u);    // frame count
       // The name field is a length byte and text padded to 32 bytes in all, so it ends at 74,
       // where the depth (0x18 = 24 bits) follows.
       EXPECT_EQ(f[avc1.Body() + 42], 14);          // "JVT/AVC Coding"
       EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[avc1.Body() + 43]), 14), "JVT/AVC Coding");
       EXPECT_EQ(U16(&f[avc1.Body() + 74]), 0x18u);
       EXPECT_EQ(U16(&f[avc1.Body() + 76]), 0xFFFFu);
       Box avcC = Find(f, kStbl + "stsd/avc1/avcC");
       ASSERT_TRUE(avcC.found);
       // 0xE1 is three set bits and a count of one SPS; had the repeated SPS been stored, it would
       // read 0xE2. Each parameter set comes after its 16-bit length, and nothing may follow the
       // PPS.
       Bytes want = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, sizeof kSps};
       want.insert(want.end(), kSps, kSps + sizeof kSps);
       want.insert(want.end(), {1, 0, sizeof kPps});
       want.insert(want.end(), kPps, kPps + sizeof kPps);
       EXPECT_EQ(Bytes(&f[avcC.Body()], &f[avcC.End()]), want);
       Box vmhd = Find(f, "moov/trak/mdia/minf/vmhd");
       EXPECT_EQ(U32(&f[vmhd.Body()]), 1u);
       // The trailing space belongs to the four-character type. Flag 1 in this box says that the
       // media data is in the same file.
       Box url = Find(f, "moov/trak/mdia/minf/dinf/dref/url ");
       ASSERT_TRUE(url.found);
       EXPECT_EQ(U32(&f[url.Body()]), 1u);
     }},
    {"SttsRunLength",
     [](MP4FileHandle h) {
       MP4TrackId v = AddVideo(h);
       for (MP4Duration d : {40, 40, 40, 20, 40}) ASSERT_TRUE(Write(h, v, 10, d));
     },
     [](const Bytes& f) {
       // Runs of (count, duration). Only neighbours are merged: the last 40 starts a run of its
       // own because the 20 lies between it and the first three.
       EXPECT_EQ(Entries(f, kStbl + "stts"), (std::vector<uint32_t>{3, 40, 1, 20, 1, 40}));
     }},
    {"CttsFromTheFirstNonZeroOffset",
     [](MP4FileHandle h) {
       MP4TrackId v = AddVideo(h);
       for (MP4Duration o : {0, 0, 80, 0, 40, 40}) ASSERT_TRUE(Write(h, v, 10, 40, o));
     },
     [](const Bytes& f) {
       // Runs of (count, offset). The two zero offsets written before the first 80 need a run too,
       // since the table has to account for the samples from the first one on.
       EXPECT_EQ(Entries(f, kStbl + "ctts"), (std::vector<uint32_t>{2, 0, 1, 80, 1, 0, 2, 40}));
     }},
    {"NoCttsWhileEveryOffsetIsZero",
     [](MP4FileHandle h) {
       MP4TrackId v = AddVideo(h);
       for (int i = 0; i < 3; ++i) ASSERT_TRUE(Write(h, v, 10, 40));
     },
     [](const Bytes& f) {
       EXPECT_FALSE(Find(f, kStbl + "ctts").found);
       EXPECT_FALSE(Find(f, kStbl + "stss").found);  // every sample is a sync sample
     }},
    {"StssAppearsAtTheFirstNonSyncSample",
     [](MP4FileHandle h) {
       MP4TrackId v = AddVideo(h);
       for (bool s : {true, true, false, true, false}) ASSERT_TRUE(Write(h, v, 10, 40, 0, s));
     },
     [](const Bytes& f) { EXPECT_EQ(Entries(f, kStbl + "stss"), (std::vector<uint32_t>{1, 2, 4})); }},
    {"StszFixedSize",
     [](MP4FileHandle h) {
       MP4TrackId v = AddVideo(h);
       for (int i = 0; i < 3; ++i) ASSERT_TRUE(Write(h, v, 10, 40));
     },
     [](const Bytes& f) {
       Box b = Find(f, kStbl + "stsz");
       ASSERT_TRUE(b.found);
       // Header, version and flags, common size and count make 8 + 4 + 4 + 4 = 20 bytes, which
       // leaves no room for a table.
       EXPECT_EQ(b.size, 20u);
       EXPECT_EQ(U32(&f[b.Body() + 4]), 10u);
       EXPECT_EQ(U32(&f[b.Body() + 8]), 3u);
     }},
    {"StszTableOnceASizeDiffers",
     [](MP4FileHandle h) {
       MP4TrackId v = AddVideo(h);
       for (uint32_t s : {10, 10, 12, 10}) ASSERT_TRUE(Write(h, v, s, 40));
     },
     [](const Bytes& f) {
       Box b = Find(f, kStbl + "stsz");
       // A common size of 0 tells readers to use the table. The first two samples, equal until the
       // 12 arrived, must be listed in it as well.
       EXPECT_EQ(U32(&f[b.Body() + 4]), 0u);
       EXPECT_EQ(U32(&f[b.Body() + 8]), 4u);
       for (int i = 0; i < 4; ++i) EXPECT_EQ(U32(&f[b.Body() + 12 + 4 * i]), i == 2 ? 12u : 10u);
     }},
    {"ChunksOfAboutOneSecondAndStsc",
     [](MP4FileHandle h) {
       // 60 samples of 40 ms: chunks of 25, 25 and 10 samples.
       MP4TrackId v = AddVideo(h);
       for (int i = 0; i < 60; ++i) ASSERT_TRUE(Write(h, v, 100, 40));
     },
     [](const Bytes& f) {
       // Records of (first chunk, samples per chunk, entry). Chunk 2 has 25 samples like chunk 1
       // and therefore no record; chunk 3 with its 10 samples starts a new one.
       EXPECT_EQ(Entries(f, kStbl + "stsc"), (std::vector<uint32_t>{1, 25, 1, 3, 10, 1}));
       std::vector<uint32_t> co = Entries(f, kStbl + "co64");
       // Three offsets of two words each; the odd indexes are the low words. A chunk of 25 samples
       // of 100 bytes moves the offset on by 2500.
       ASSERT_EQ(co.size(), 6u);
       EXPECT_EQ(co[1], 176u);  // behind ftyp, free and the mdat header
       EXPECT_EQ(co[3], 176u + 2500u);
       EXPECT_EQ(co[5], 176u + 5000u);
     }},
    {"EsdsBitRatesAtClose",
     [](MP4FileHandle h) {
       MP4TrackId a = MP4AddAudioTrack(h, 8000, 1024, MP4_MPEG4_AUDIO_TYPE);
       ASSERT_TRUE(MP4SetTrackIntegerProperty(h, a, "mdia.minf.stbl.stsd.mp4a.channels", 1));
       const uint8_t asc[] = {0x15, 0x88};
       ASSERT_TRUE(MP4SetTrackESConfiguration(h, a, asc, sizeof asc));
       // 19 samples of 100 bytes and one of 300 give the 2200 bytes the check counts on. The large
       // one also sets bufferSizeDB.
       for (int i = 0; i < 20; ++i) ASSERT_TRUE(Write(h, a, i == 12 ? 300 : 100, MP4_INVALID_DURATION));
     },
     [](const Bytes& f) {
       Box mp4a = Find(f, kStbl + "stsd/mp4a");
       ASSERT_TRUE(mp4a.found);
       EXPECT_EQ(U16(&f[mp4a.Body() + 16]), 1u);          // channels
       EXPECT_EQ(U16(&f[mp4a.Body() + 18]), 16u);         // sample size
       EXPECT_EQ(U32(&f[mp4a.Body() + 24]), 8000u << 16);  // rate
       Box esds = Find(f, kStbl + "stsd/mp4a/esds");
       ASSERT_TRUE(esds.found);
       // 2200 bytes in 20 x 1024 ticks: ceil(2200 * 8 * 8000 / 20480) = 6875;
       // the busiest second is 8 samples with the large one: 1000 bytes.
       const uint8_t want[] = {
           0, 0, 0, 0,                                        // version, flags
           0x03, 0x80, 0x80, 0x80, 0x22, 0x00, 0x00, 0x00,    // ES_Descriptor, ES_ID 0
           0x04, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15,          // DecoderConfig, AAC, audio
           0x00, 0x01, 0x2C,                                  // bufferSizeDB 300
           0x00, 0x00, 0x1F, 0x40,                            // max 8000
           0x00, 0x00, 0x1A, 0xDB,                            // average 6875
           0x05, 0x80, 0x80, 0x80, 0x02, 0x15, 0x88,          // DecoderSpecificInfo
           0x06, 0x80, 0x80, 0x80, 0x01, 0x02};               // SLConfig predefined 2
       // The descriptor lengths nest: 0x14 = 13 + 5 + 2 for DecoderConfig, and 0x22 = 3 + (5 + 20)
       // + (5 + 1) for the whole, with 5 bytes for each tag and its length. Another size of the
       // audio configuration changes both.
       EXPECT_EQ(Bytes(&f[esds.Body()], &f[esds.End()]), Bytes(want, want + sizeof want));
     }},
    {"G711EntryAndFixedDuration",
     [](MP4FileHandle h) {
       MP4TrackId a = MP4AddULawAudioTrack(h, 8000);
       // A property path has to name the track's own sample entry and a known field. Both calls
       // are refused, and the channel count stays at 2, as the check confirms.
       EXPECT_FALSE(MP4SetTrackIntegerProperty(h, a, "mdia.minf.stbl.stsd.alaw.channels", 1));
       EXPECT_FALSE(MP4SetTrackIntegerProperty(h, a, "mdia.minf.stbl.stsd.ulaw.foo", 1));
       ASSERT_TRUE(Write(h, a, 160, MP4_INVALID_DURATION));  // 20 ms at 8 kHz
       // Takes effect for samples written from here on. The first sample keeps its 160 ticks,
       // hence two stts runs.
       ASSERT_TRUE(MP4SetTrackFixedSampleDuration(h, a, 320));
       ASSERT_TRUE(Write(h, a, 320, MP4_INVALID_DURATION));
     },
     [](const Bytes& f) {
       Box ulaw = Find(f, kStbl + "stsd/ulaw");
       ASSERT_TRUE(ulaw.found);
       EXPECT_EQ(ulaw.size, 36u);                         // no child boxes
       EXPECT_EQ(U16(&f[ulaw.Body() + 8]), 0u);           // version 0
       EXPECT_EQ(U16(&f[ulaw.Body() + 16]), 2u);          // channels left at 2
       EXPECT_EQ(U16(&f[ulaw.Body() + 18]), 16u);
       EXPECT_EQ(U32(&f[ulaw.Body() + 24]), 8000u << 16);
       EXPECT_EQ(Entries(f, kStbl + "stts"), (std::vector<uint32_t>{1, 160, 1, 320}));
       Box smhd = Find(f, "moov/trak/mdia/minf/smhd");
       EXPECT_TRUE(smhd.found);
     }},
    {"NoSampleNoMdat",
     [](MP4FileHandle h) { AddVideo(h); },
     [](const Bytes& f) {
       std::vector<Box> top = Mp4Children(f, 0, f.size());
       ASSERT_EQ(top.size(), 4u);
       EXPECT_EQ(top[2].type, "moov");
       // Without an mdat, moov follows ftyp and free directly: 24 + 136 = 160. The co64 box is
       // still there, with no entries.
       EXPECT_EQ(top[2].offset, 160u);
       EXPECT_EQ(Entries(f, kStbl + "co64").size(), 0u);
     }},
};

class WrittenFile : public testing::TestWithParam<WrittenCase> {};

TEST_P(WrittenFile, ParsesBackBoxByBox) {
  TempFiles tmp;
  std::string path = tmp.Path("out.mp4");
  MP4FileHandle h = Create(path);
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
  // An ASSERT that fails inside write or check returns from that lambda only, so the test goes on
  // and may report further failures that stem from the first.
  GetParam().write(h);
  EXPECT_EQ(MP4Close(h, 0), 0);
  Bytes f = ReadAll(path);
  ASSERT_GT(f.size(), 0u);
  GetParam().check(f);
  // Our reader takes it too.
  MP4FileHandle r = MP4Read(path.c_str());
  EXPECT_NE(r, MP4_INVALID_FILE_HANDLE);
  MP4Close(r, 0);
}

// The case names become part of the test names, so gtest needs them unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Mp4Layer, WrittenFile, testing::ValuesIn(kWritten),
                         [](const testing::TestParamInfo<WrittenCase>& i) { return i.param.name; });

TEST(Mp4Write, TimeScaleZeroIsRefused) {
  TempFiles tmp;
  MP4FileHandle h = Create(tmp.Path("zero.mp4"));
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
  EXPECT_FALSE(MP4SetTimeScale(h, 0));
  EXPECT_EQ(MP4AddH264VideoTrack(h, 0, MP4_INVALID_DURATION, 320, 240, 66, 0, 30, 3), MP4_INVALID_TRACK_ID);
  EXPECT_EQ(MP4AddH265VideoTrack(h, 0, MP4_INVALID_DURATION, 320, 240, 3), MP4_INVALID_TRACK_ID);
  EXPECT_EQ(MP4AddALawAudioTrack(h, 0), MP4_INVALID_TRACK_ID);
  EXPECT_EQ(MP4AddULawAudioTrack(h, 0), MP4_INVALID_TRACK_ID);
  EXPECT_EQ(MP4AddAudioTrack(h, 0, 1024), MP4_INVALID_TRACK_ID);
  // The refused calls leave the file usable: it closes without error and reads back with no
  // tracks.
  EXPECT_EQ(MP4Close(h, 0), 0);
  // The movie kept its time scale of 1000.
  MP4FileHandle r = MP4Read(tmp.paths[0].c_str());
  ASSERT_NE(r, MP4_INVALID_FILE_HANDLE);
  EXPECT_EQ(MP4GetTimeScale(r), 1000u);
  EXPECT_EQ(MP4GetNumberOfTracks(r), 0u);
  MP4Close(r, 0);
}

TEST(Mp4Write, BadCallsAnswerFalse) {
  TempFiles tmp;
  MP4FileHandle h = Create(tmp.Path("bad.mp4"));
  MP4TrackId v = AddVideo(h);
  EXPECT_FALSE(MP4WriteSample(h, v + 1, (const uint8_t*)"x", 1, 40, 0, true));
  EXPECT_FALSE(MP4WriteSample(h, v, nullptr, 1, 40, 0, true));
  // A duration of 2^32 is one more than the 32 bits of an stts field can hold, so it is refused,
  // not cut down to 0.
  EXPECT_FALSE(MP4WriteSample(h, v, (const uint8_t*)"x", 1, (MP4Duration)1 << 32, 0, true));
  EXPECT_FALSE(MP4WriteSample(nullptr, v, (const uint8_t*)"x", 1, 40, 0, true));
  // Refused arguments are not file errors: the error state stays 0 and the close succeeds.
  EXPECT_EQ(MP4GetFileError(h), 0);
  EXPECT_EQ(MP4Close(h, 0), 0);
  EXPECT_EQ(MP4Close(nullptr, 0), 0);
  EXPECT_EQ(MP4CreateEx("/nonexistent-dir/x.mp4", 3), MP4_INVALID_FILE_HANDLE);
}

// Without the 64-bit flags: stco offsets and version-0 headers.
TEST(Mp4Write, ThirtyTwoBitFlavour) {
  TempFiles tmp;
  std::string path = tmp.Path("small.mp4");
  MP4FileHandle h = MP4CreateEx(path.c_str(), 0, 1, 0, nullptr, 0, nullptr, 0);
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
  MP4TrackId v = AddVideo(h);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Write(h, v, 100, 40));
  ASSERT_EQ(MP4Close(h, 0), 0);
  Bytes f = ReadAll(path);
  EXPECT_FALSE(Find(f, "moov/iods").found);
  // An stco offset is a single 32-bit word, so the list is {176} where co64 gives {0, 176}.
  EXPECT_EQ(Entries(f, kStbl + "stco"), (std::vector<uint32_t>{176}));
  EXPECT_EQ(f[Find(f, "moov/mvhd").Body()], 0);
  EXPECT_EQ(f[Find(f, "moov/trak/tkhd").Body()], 0);
  EXPECT_EQ(f[Find(f, "moov/trak/mdia/mdhd").Body()], 0);
  MP4FileHandle r = MP4Read(path.c_str());
  ASSERT_NE(r, MP4_INVALID_FILE_HANDLE);
  EXPECT_EQ(MP4GetDuration(r), 120u);
  EXPECT_EQ(MP4GetTrackNumberOfSamples(r, v), 3u);
  MP4Close(r, 0);
}

// The MP4Info lines of a file with a 1080p High@4 track and an A-law track.
TEST(Mp4Write, InfoLines) {
  TempFiles tmp;
  std::string path = tmp.Path("info.mp4");
  MP4FileHandle h = Create(path);
  MP4TrackId v = MP4AddH264VideoTrack(h, 1000, MP4_INVALID_DURATION, 1920, 1080, 100, 0, 40, 3);
  MP4TrackId a = MP4AddALawAudioTrack(h, 8000);
  ASSERT_TRUE(MP4SetTrackIntegerProperty(h, a, "mdia.minf.stbl.stsd.alaw.channels", 1));
  // 62250 bytes in 2 s: (249000 + 500) / 1000 = 249 kbps.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Write(h, v, 1245, 40, 0, i == 0));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Write(h, a, 160, MP4_INVALID_DURATION));
  ASSERT_EQ(MP4Close(h, 0), 0);

  MP4FileHandle r = MP4Read(path.c_str());
  ASSERT_NE(r, MP4_INVALID_FILE_HANDLE);
  // With a track id MP4Info returns that track's line alone, without the column heading. The
  // string belongs to the caller, who releases it with MP4Free; an id that doesn't exist gives
  // nullptr.
  char* info = MP4Info(r, 1);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info, "1\tvideo\tH264 High@4, 2.000 secs, 249 kbps, 1920x1080 @ 25.000000 fps\n");
  MP4Free(info);
  info = MP4Info(r, 2);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info, "2\taudio\talaw, 2.000 secs, 64 kbps, 8000 Hz\n");
  MP4Free(info);
  EXPECT_EQ(MP4Info(r, 3), nullptr);
  EXPECT_EQ(MP4GetTrackAudioChannels(r, 2), 1);
  EXPECT_EQ(MP4GetTrackAudioChannels(r, 1), -1);
  EXPECT_EQ(MP4GetTrackFixedSampleDuration(r, 2), 160u);
  // All video samples were written with 40 ticks, which is why the track reports a fixed duration.
  EXPECT_EQ(MP4GetTrackFixedSampleDuration(r, 1), 40u);
  EXPECT_EQ(MP4GetTrackBitRate(r, 2), 64000u);
  MP4Close(r, 0);
}

TEST(Mp4Write, InfoLevelWithADecimal) {
  TempFiles tmp;
  std::string path = tmp.Path("level.mp4");
  MP4FileHandle h = Create(path);
  MP4TrackId v = MP4AddH264VideoTrack(h, 1000, MP4_INVALID_DURATION, 640, 480, 77, 0, 31, 3);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Write(h, v, 100, 250));
  ASSERT_EQ(MP4Close(h, 0), 0);
  MP4FileHandle r = MP4Read(path.c_str());
  char* info = MP4Info(r, v);
  // Level 31 prints as 3.1, while the 40 in InfoLines prints as 4. The rate is 400 bytes in one
  // second, 3200 bits, rounded to 3 kbps.
  EXPECT_STREQ(info, "1\tvideo\tH264 Main@3.1, 1.000 secs, 3 kbps, 640x480 @ 4.000000 fps\n");
  MP4Free(info);
  MP4Close(r, 0);
}

}  // namespace

// ---- Hybrid fragmented writing ----

namespace {

// A script of samples written into a file: video of 40 ms with a key frame
// every keyEvery pictures (composition offsets as B-frames give them where
// bframes is set), and G.711 of 40 ms after each picture where audio is set.
struct Script {
  const char* name;
  int pictures;
  int keyEvery;
  bool bframes;
  bool audio;
};

// Video is added first and so gets track id 1, which WhileWrittenItIsFragmented relies on.
// MP4_INVALID_TRACK_ID counts as false in the loop, so a script without audio writes pictures
// only.
void RunScript(MP4FileHandle h, const Script& s) {
  MP4TrackId v = AddVideo(h);
  MP4TrackId a = s.audio ? MP4AddALawAudioTrack(h, 8000) : MP4_INVALID_TRACK_ID;
  for (int i = 0; i < s.pictures; ++i) {
    // I P B B P B B ...: offsets 0, +80, -40, -40, ...
    int64_t offset = !s.bframes || i % s.keyEvery == 0 ? 0 : (i % 3 == 1 ? 80 : -40);
    // Sizes run from 200 to 206 and repeat, so the samples need a size table and differ in content
    // from their neighbours.
    ASSERT_TRUE(Write(h, v, 200 + (uint32_t)(i % 7), 40, (MP4Duration)offset, i % s.keyEvery == 0));
    if (a) {
      // 320 bytes of G.711 are 320 ticks or 40 ms at 8 kHz, the length of one picture, which keeps
      // both tracks in step. The duration is passed because the track's default is 160.
      ASSERT_TRUE(Write(h, a, 320, 320));
    }
  }
}

// The flags of Create plus the fragmented one, so that a plain and a hybrid file made from the
// same script can be compared.
MP4FileHandle CreateHybrid(const std::string& path, uint32_t more = 0) {
  return MP4CreateEx(path.c_str(), MP4_CREATE_64BIT_DATA | MP4_CREATE_64BIT_TIME | MP4_CREATE_FRAGMENTED | more,
                     1, 1, nullptr, 0, nullptr, 0);
}

std::vector<std::string> TopLevel(const Bytes& f) {
  std::vector<std::string> out;
  for (const Box& b : Mp4Children(f, 0, f.size())) out.push_back(b.type);
  return out;
}

// What the sample tables and the samples of a track say, read by our reader.
struct TrackView {
  // Parallel vectors with one element per sample: sample id s is at index s - 1.
  std::vector<uint64_t> times, durations, offsets;
  std::vector<bool> syncs;
  std::vector<Bytes> samples;
  std::string info;
  bool operator==(const TrackView& o) const {
    return times == o.times && durations == o.durations && offsets == o.offsets && syncs == o.syncs &&
           samples == o.samples && info == o.info;
  }
};

// Goes through the public reader, so two files with different box layouts compare equal when they
// present the same tracks. Tracks are found by an index from 0, samples by an id from 1. A file
// that can't be opened gives an empty list.
std::vector<TrackView> View(const std::string& path) {
  std::vector<TrackView> out;
  MP4FileHandle r = MP4Read(path.c_str());
  EXPECT_NE(r, MP4_INVALID_FILE_HANDLE);
  if (!r) return out;
  for (uint32_t i = 0; i < MP4GetNumberOfTracks(r); ++i) {
    MP4TrackId id = MP4FindTrackId(r, (uint16_t)i);
    TrackView v;
    char* info = MP4Info(r, id);
    v.info = info ? info : "";
    MP4Free(info);
    for (MP4SampleId s = 1; s <= MP4GetTrackNumberOfSamples(r, id); ++s) {
      // A null pointer makes MP4ReadSample allocate the buffer; any other value would be taken as
      // a buffer of the caller. It must be reset for each sample, and the bytes copied before
      // MP4Free.
      uint8_t* data = nullptr;
      uint32_t size = 0;
      MP4Timestamp t = 0;
      MP4Duration d = 0, o = 0;
      bool sync = false;
      EXPECT_TRUE(MP4ReadSample(r, id, s, &data, &size, &t, &d, &o, &sync));
      v.times.push_back(t);
      v.durations.push_back(d);
      v.offsets.push_back(o);
      v.syncs.push_back(sync);
      v.samples.emplace_back(data, data + size);
      MP4Free(data);
    }
    out.push_back(v);
  }
  MP4Close(r, 0);
  return out;
}

// The scripts reach different cuts. Key frames 600 ms apart cut at each key frame after the first;
// with 2 s between them the one-second limit cuts in mid-group; in VideoOnly the limit and the
// next key frame fall on the same picture.
const Script kScripts[] = {
    {"KeyFramesEvery600ms", 80, 15, false, true},
    {"KeyFramesEvery2sWithBframes", 120, 50, true, true},
    {"VideoOnly", 40, 25, false, false},
};

class HybridFile : public testing::TestWithParam<Script> {};

// Closed, a hybrid file is the plain file: the same tables, samples and
// info lines, one mdat and moov at the end, no fragment to be seen.
TEST_P(HybridFile, ClosedItIsThePlainFile) {
  TempFiles tmp;
  std::string plain = tmp.Path("plain.mp4"), hybrid = tmp.Path("hybrid.mp4");
  MP4FileHandle p = Create(plain), h = CreateHybrid(hybrid);
  ASSERT_TRUE(p && h);
  RunScript(p, GetParam());
  RunScript(h, GetParam());
  ASSERT_EQ(MP4Close(p, 0), 0);
  ASSERT_EQ(MP4Close(h, 0), 0);
  // The plain layout has a free box between ftyp and mdat and this one doesn't, so the files are
  // compared through View and not byte for byte.
  EXPECT_EQ(TopLevel(ReadAll(hybrid)), (std::vector<std::string>{"ftyp", "mdat", "moov", "free"}));
  std::vector<TrackView> a = View(plain), b = View(hybrid);
  // Also guards the comparison below: two files that both failed to open would give two empty,
  // equal lists.
  ASSERT_EQ(a.size(), GetParam().audio ? 2u : 1u);
  EXPECT_TRUE(a == b);
  // ffmpeg's reader sees a plain file with every sample.
  std::string out = RunCommand("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                               hybrid + "' 2>/dev/null");
  // ffprobe prints a number per stream and atoi takes the first, which is the video track. If the
  // command fails the output is empty, which counts as 0 and fails the test.
  EXPECT_EQ(atoi(out.c_str()), GetParam().pictures) << out;
}

// While it is written, the file is a fragmented MP4: ftyp, a moov with
// mvex, then fragments that begin at the key frames half a second or more
// after the last cut and end after a second at most.
TEST_P(HybridFile, WhileWrittenItIsFragmented) {
  const Script& s = GetParam();
  TempFiles tmp;
  std::string path = tmp.Path("open.mp4");
  MP4FileHandle h = CreateHybrid(path);
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
  RunScript(h, s);
  // Read while the handle is still open: only what the writer has already put into the file is
  // seen, as after a crash.
  Bytes f = ReadAll(path);
  std::vector<Box> top = Mp4Children(f, 0, f.size());
  ASSERT_GE(top.size(), 6u);
  EXPECT_EQ(top[0].type, "ftyp");
  EXPECT_EQ(top[2].type, "moov");
  EXPECT_TRUE(Find(f, "moov/mvex/trex").found);
  EXPECT_EQ(s.audio, Find(f, "moov/mvex/trex#2").found);
  // Video samples of each fragment, from the first traf's trun count.
  std::vector<uint32_t> perFragment;
  uint32_t sequence = 0;
  for (const Box& b : top) {
    if (b.type != "moof") continue;
    for (const Box& c : Mp4Children(f, b.Body(), b.End())) {
      if (c.type == "mfhd") {
        // Fragment numbers start at 1 and rise by one in file order, without gaps.
        EXPECT_EQ(U32(&f[c.Body() + 4]), ++sequence);
      }
      if (c.type != "traf") continue;
      uint32_t track = 0, count = 0;
      for (const Box& k : Mp4Children(f, c.Body(), c.End())) {
        if (k.type == "tfhd") track = U32(&f[k.Body() + 4]);
        if (k.type == "trun") count = U32(&f[k.Body() + 4]);
      }
      // Done after the loop over the traf's children, so it doesn't matter whether tfhd or trun is
      // met first. Audio counts are dropped.
      if (track == 1) perFragment.push_back(count);
    }
  }
  // Every fragment but the open one reached the file: a cut before a key
  // frame once half a second is held, and after a second of any track.
  std::vector<uint32_t> want;
  int held = 0, audioHeld = 0, cut = 0;
  // A cut ends the fragment for both tracks, so both counters restart. cut sums the pictures of
  // finished fragments only; the ones still held at the end are not in the file yet.
  auto cutHere = [&]() {
    if (held) want.push_back((uint32_t)held);
    cut += held;
    held = audioHeld = 0;
  };
  for (int i = 0; i < s.pictures; ++i) {
    // The key frame test comes before the picture is counted, so the key frame opens the next
    // fragment. The one-second tests come after, so the sample that fills the second stays in the
    // old one.
    if (i % s.keyEvery == 0 && (held * 40 >= 500 || audioHeld * 40 >= 500)) cutHere();
    if (++held * 40 >= 1000) cutHere();
    // Audio is counted after the picture, in the order RunScript writes. With keyEvery 50 this
    // matters: video cuts at 25 pictures, the audio sample after it opens the next fragment, so
    // audio fills its second first and cuts at 24. The expected list is 25, 24, 25, 24.
    if (s.audio && ++audioHeld * 40 >= 1000) cutHere();
  }
  EXPECT_EQ(want, perFragment);
  std::string out = RunCommand("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                               "stream=nb_read_packets -of csv=p=0 '" + path + "' 2>/dev/null");
  // Another reader must find exactly the pictures of the finished fragments: 75 of 80 for
  // KeyFramesEvery600ms, where five cuts of 15 are made and 5 pictures are still held.
  EXPECT_EQ(atoi(out.c_str()), cut) << out;
  EXPECT_EQ(MP4Close(h, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Mp4Layer, HybridFile, testing::ValuesIn(kScripts),
                         [](const testing::TestParamInfo<Script>& i) { return i.param.name; });

}  // namespace
