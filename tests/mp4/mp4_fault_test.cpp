// Failed writes of the MP4 layer: the first error is kept and answered by
// MP4GetFileError and MP4Close, and what was written whole stays readable.
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>

#include "mp4_test_util.h"
#include "mp4v2.h"
#include "zr_file.h"

using namespace mp4test;

namespace {

// Fails writes of the output file from the n-th on (counted from 1):
// `count` of them, with errno `err`.
struct FailWrites {
  int first, count, err;
  int seen = 0;
  FailWrites(int first, int count, int err) : first(first), count(count), err(err) {
    ZrIoSetFaultHook(&Hook, this);
  }
  ~FailWrites() { ZrIoSetFaultHook(nullptr, nullptr); }
  static int Hook(void* ctx, int op, const char*) {
    FailWrites* f = static_cast<FailWrites*>(ctx);
    if (op != ZR_IO_OP_WRITE) return 0;
    int n = ++f->seen;
    return n >= f->first && n < f->first + f->count ? f->err : 0;
  }
};

// Writes of the file so far: 1 at creation, 1 per chunk (25 samples of
// 40 ms), then at close the mdat size and moov.
struct FaultCase {
  const char* name;
  int samples;       // of 100 bytes, 40 ms each
  int firstFailure;  // write that fails
  int failures;
  int err;
  int firstFalseSample;  // first MP4WriteSample that answers false (0: none)
  int closeResult;
  int samplesRead;       // -1: MP4Read fails
};

const FaultCase kFaults[] = {
    // The second chunk does not fit: its 25 samples are given up, and no
    // further sample is taken; the close writes a moov for the first chunk.
    {"ChunkWriteDiskFull", 60, 3, 1, ENOSPC, 50, -22, 25},
    {"ChunkWriteFails", 60, 3, 1, EIO, 50, -21, 25},
    // The mdat size cannot be patched: no moov, the failure is answered.
    {"MdatPatchFails", 10, 3, 1, EIO, 0, -21, -1},
    // moov with the closing free box does not fit, moov alone does.
    {"MoovDiskFullOnce", 10, 4, 1, ENOSPC, 0, -22, 10},
    {"MoovNeverFits", 10, 4, 100, ENOSPC, 0, -22, -1},
    {"MoovWriteFails", 10, 4, 100, EIO, 0, -21, -1},
};

class WriteFault : public testing::TestWithParam<FaultCase> {};

TEST_P(WriteFault, FirstErrorKeptAndReported) {
  const FaultCase& c = GetParam();
  TempFiles tmp;
  std::string path = tmp.Path("f.mp4");
  int closed;
  {
    FailWrites faults(c.firstFailure, c.failures, c.err);
    MP4FileHandle h = MP4CreateEx(path.c_str(), 3, 1, 1, nullptr, 0, nullptr, 0);
    ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
    MP4TrackId v = MP4AddH264VideoTrack(h, 1000, MP4_INVALID_DURATION, 320, 240, 66, 0, 30, 3);
    int firstFalse = 0;
    for (int i = 1; i <= c.samples; ++i) {
      Bytes b(100, (uint8_t)i);
      if (!MP4WriteSample(h, v, b.data(), 100, 40, 0, true) && !firstFalse) firstFalse = i;
    }
    EXPECT_EQ(firstFalse, c.firstFalseSample);
    EXPECT_EQ(MP4GetFileError(h), c.firstFalseSample ? c.closeResult : 0);
    closed = MP4Close(h, 0);
  }
  EXPECT_EQ(closed, c.closeResult);
  MP4FileHandle r = MP4Read(path.c_str());
  if (c.samplesRead < 0) {
    EXPECT_EQ(r, MP4_INVALID_FILE_HANDLE);
    return;
  }
  ASSERT_NE(r, MP4_INVALID_FILE_HANDLE);
  ASSERT_EQ((int)MP4GetTrackNumberOfSamples(r, 1), c.samplesRead);
  for (int i = 1; i <= c.samplesRead; ++i) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(MP4ReadSample(r, 1, i, &data, &size));
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(data[0], (uint8_t)i);
    MP4Free(data);
  }
  EXPECT_EQ(MP4GetTrackDuration(r, 1), (uint64_t)c.samplesRead * 40);
  MP4Close(r, 0);
}

INSTANTIATE_TEST_SUITE_P(Mp4Layer, WriteFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

// Failed writes of a hybrid fragmented file. Writes: 1 at creation, 2 at
// the first fragment (the initial moov, the fragment), 1 per fragment after
// (25 samples of 40 ms: a second), then at close the last fragment, moov,
// the mdat header and the renaming of the initial moov.
struct HybridFaultCase {
  const char* name;
  int firstFailure;
  int failures;
  int err;
  int firstFalseSample;  // first MP4WriteSample that answers false (0: none)
  int closeResult;
  bool plain;            // the file is finished; else it is the fragmented one
  int samples;           // that ffprobe counts
};

const HybridFaultCase kHybridFaults[] = {
    {"InitialMoovFails", 2, 1, EIO, 25, -21, true, 0},
    {"FragmentFails", 4, 1, EIO, 50, -21, true, 25},
    {"LastFragmentDiskFull", 5, 1, ENOSPC, 0, -22, true, 50},
    {"MoovFails", 6, 1, EIO, 0, -21, false, 60},
    {"MoovNeverFits", 6, 100, ENOSPC, 0, -22, false, 60},
    {"MdatHeaderFails", 7, 1, EIO, 0, -21, false, 60},
    {"RenamingFails", 8, 1, EIO, 0, -21, true, 60},
};

class HybridWriteFault : public testing::TestWithParam<HybridFaultCase> {};

TEST_P(HybridWriteFault, FileStaysPlayableAndCloseAnswers) {
  const HybridFaultCase& c = GetParam();
  TempFiles tmp;
  std::string path = tmp.Path("f.mp4");
  {
    FailWrites faults(c.firstFailure, c.failures, c.err);
    MP4FileHandle h = MP4CreateEx(path.c_str(), 3 | MP4_CREATE_FRAGMENTED, 1, 1, nullptr, 0, nullptr, 0);
    ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
    MP4TrackId v = MP4AddH264VideoTrack(h, 1000, MP4_INVALID_DURATION, 320, 240, 66, 0, 30, 3);
    int firstFalse = 0;
    for (int i = 1; i <= 60; ++i) {
      Bytes b(100, (uint8_t)i);
      if (!MP4WriteSample(h, v, b.data(), 100, 40, 0, i % 25 == 1) && !firstFalse) firstFalse = i;
    }
    EXPECT_EQ(firstFalse, c.firstFalseSample);
    EXPECT_EQ(MP4Close(h, 0), c.closeResult);
  }
  Bytes f = ReadAll(path);
  bool fragments = false, moovLast = false;
  for (const Box& b : Mp4Children(f, 0, f.size())) {
    fragments |= b.type == "moof";
    moovLast = b.type == "moov" || (moovLast && b.type == "free");
  }
  EXPECT_EQ(c.plain, !fragments);
  EXPECT_TRUE(!c.plain || moovLast);
  int status = -1;
  std::string out = RunCommand("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                               path + "' 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(atoi(out.c_str()), c.samples) << out;
  if (c.plain) {
    MP4FileHandle r = MP4Read(path.c_str());
    ASSERT_NE(r, MP4_INVALID_FILE_HANDLE);
    EXPECT_EQ((int)MP4GetTrackNumberOfSamples(r, 1), c.samples);
    MP4Close(r, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Mp4Layer, HybridWriteFault, testing::ValuesIn(kHybridFaults),
                         [](const testing::TestParamInfo<HybridFaultCase>& i) { return i.param.name; });

// A tmpfs of its own size, unmounted at the end of the scope.
struct SmallFileSystem {
  std::string where;
  bool mounted = false;
  SmallFileSystem(const std::string& dir, const char* size) : where(dir) {
    std::filesystem::create_directories(dir);
    mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted && umount(where.c_str()) != 0) umount2(where.c_str(), MNT_DETACH);
    std::filesystem::remove_all(where);
  }
};

// A real full disk: the close gives up the last chunks to make room for a
// moov, and the file reads back with the samples that remain, in order.
TEST(Mp4Fault, FullDiskKeepsTheFileReadable) {
  SmallFileSystem fs(testing::TempDir() + "zrmp4-full-" + std::to_string(getpid()), "256k");
  if (!fs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here; the full-disk case is not run";
  std::string path = fs.where + "/full.mp4";
  MP4FileHandle h = MP4CreateEx(path.c_str(), 3, 1, 1, nullptr, 0, nullptr, 0);
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
  MP4TrackId v = MP4AddH264VideoTrack(h, 1000, MP4_INVALID_DURATION, 320, 240, 66, 0, 30, 3);
  MP4TrackId a = MP4AddALawAudioTrack(h, 8000);
  int written = 0;  // video samples taken
  for (int i = 0; i < 2000; ++i) {
    Bytes b(1000, (uint8_t)i);
    memcpy(b.data(), &i, sizeof i);
    if (!MP4WriteSample(h, v, b.data(), (uint32_t)b.size(), 40, 0, i % 25 == 0)) break;
    ++written;
    Bytes g(320, (uint8_t)i);
    if (!MP4WriteSample(h, a, g.data(), (uint32_t)g.size(), 320)) break;
  }
  EXPECT_LT(written, 2000);
  EXPECT_EQ(MP4GetFileError(h), -22);
  EXPECT_EQ(MP4Close(h, 0), -22);
  MP4FileHandle r = MP4Read(path.c_str());
  ASSERT_NE(r, MP4_INVALID_FILE_HANDLE);
  MP4SampleId n = MP4GetTrackNumberOfSamples(r, v);
  EXPECT_GT(n, 0u);
  EXPECT_LE((int)n, written);
  for (MP4SampleId s = 1; s <= n; ++s) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(MP4ReadSample(r, v, s, &data, &size));
    int id;
    memcpy(&id, data, sizeof id);
    EXPECT_EQ(id, (int)s - 1);
    MP4Free(data);
  }
  EXPECT_GT(MP4GetTrackNumberOfSamples(r, a), 0u);
  MP4Close(r, 0);
  int status = -1;
  RunCommand("ffprobe -v error '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
}

}  // namespace
