// ffmpeg and ffprobe as judges: files that ffmpeg writes are read with the
// right samples, and files that we write from them are read by ffprobe and
// decode to the same pictures.
#include <map>

#include "mp4_test_util.h"
#include "mp4v2.h"

using namespace mp4test;

namespace {

// The source has no end of its own, so the arguments that follow must bound it with -t, or ffmpeg
// would run on. The size and rate return as expected numbers below: 160 by 120, "@ 25", and 50
// pictures in two seconds. The trailing space matters because these strings are joined without a
// separator.
const char kVideo[] = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const char kAudio[] = "-f lavfi -i sine=frequency=440:sample_rate=8000 ";

// ffmpeg applies options to the file named after them, so args holds inputs first, then codecs,
// and the output path comes last. The extension in name picks the container unless args has its
// own -f. A failed run is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value; the path is returned even then.
std::string Make(TempFiles& tmp, const std::string& name, const std::string& args) {
  std::string path = tmp.Path(name);
  int status = -1;
  RunCommand("ffmpeg -y -v error " + args + " '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << args;
  return path;
}

// One stream as ffprobe sees it. The counters start at zero because Probe adds packet sizes to an
// entry that its first pass may not have created.
struct StreamFacts {
  uint64_t frames = 0;  // nb_frames of the stream
  uint64_t bytes = 0;   // sum of its packet sizes
  std::string codec;
};

// ffprobe's view of every stream, by index.
std::map<int, StreamFacts> Probe(const std::string& path) {
  // Two runs fill the map: the first gives codec and frame count, the second lists packets whose
  // sizes are summed per stream. Both runs are needed because nb_frames comes from the stream and
  // the sizes from its packets.
  std::map<int, StreamFacts> s;
  std::string out = RunCommand("ffprobe -v error -show_entries stream=index,codec_name,nb_frames -of csv=p=0 '" +
                        path + "'");
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    // On a last line without a newline nl is npos; the length npos - at is then cut by substr to
    // what remains, and setting at to out.size() ends the loop.
    std::string line = out.substr(at, nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    int index;
    char codec[32];
    unsigned long long frames;
    // %31[^,] stops at the comma and leaves one of the 32 bytes for the terminator. A line whose
    // count is not a number gives fewer than 3 fields and is skipped, so that stream keeps an
    // empty codec and zero frames.
    if (sscanf(line.c_str(), "%d,%31[^,],%llu", &index, codec, &frames) == 3) {
      s[index].codec = codec;
      s[index].frames = frames;
    }
  }
  out = RunCommand("ffprobe -v error -show_entries packet=stream_index,size -of csv=p=0 '" + path + "'");
  at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    int index;
    unsigned long long size;
    if (sscanf(line.c_str(), "%d,%llu", &index, &size) == 2) s[index].bytes += size;
  }
  return s;
}

// One file for ffmpeg to write and what the reader must find in it. The length of names is also
// the expected number of tracks.
struct OtherFile {
  const char* name;
  const char* ext;
  const char* args;               // inputs and codecs, before the output
  std::vector<const char*> names;  // media data name per track, in file order
  int channels = 1;                 // of the audio track
  uint32_t rate = 8000;
};

// Both inputs are offered to each case, and -an or -vn drops the one it does not want. The default
// rate of 8000 is that of the sine source; a case that resamples with -ar has to state its own.
const OtherFile kOtherFiles[] = {
    {"Avc1WithBFramesAndAac", ".mp4",
     "-t 2 -c:v libx264 -bf 2 -g 25 -c:a aac -ac 1", {"avc1", "mp4a"}},
    {"Hvc1", ".mp4", "-t 1 -an -c:v libx265 -x265-params log-level=none -tag:v hvc1", {"hvc1"}},
    {"Hev1", ".mp4", "-t 1 -an -c:v libx265 -x265-params log-level=none -tag:v hev1", {"hev1"}},
    {"AudioOnlyAac", ".mp4", "-t 2 -vn -c:a aac -ac 1", {"mp4a"}},
    {"VideoOnly", ".mp4", "-t 1 -an -c:v libx264", {"avc1"}},
    {"AlawInMov", ".mov", "-t 1 -c:v libx264 -c:a pcm_alaw", {"avc1", "alaw"}},
    {"UlawInMov", ".mov", "-t 1 -vn -c:a pcm_mulaw", {"ulaw"}},
    {"StereoSowtInMov", ".mov", "-t 1 -vn -ac 2 -c:a pcm_s16le", {"sowt"}, 2},
    {"TwosInMov", ".mov", "-t 1 -vn -c:a pcm_s16be", {"twos"}},
    // 96 kHz: a version-2 sound description, whose channel count is its own field.
    {"LpcmVersion2InMov", ".mov", "-t 0.5 -vn -ar 96000 -c:a pcm_s16le", {"lpcm"}, 1, 96000},
    // AAC in MOV: a version-1 sound description with the esds inside "wave".
    {"AacVersion1InMov", ".mov", "-t 1 -vn -ac 2 -c:a aac", {"mp4a"}, 2},
};

class OtherWriter : public testing::TestWithParam<OtherFile> {};

// Track i of the reader is compared with stream i of ffprobe, so both must count in file order.
// Sample sizes are compared as a sum per track, not one by one.
TEST_P(OtherWriter, ReadsEverySample) {
  const OtherFile& c = GetParam();
  TempFiles tmp;
  std::string path = Make(tmp, std::string("in") + c.ext, std::string(kVideo) + kAudio + c.args);
  std::map<int, StreamFacts> probe = Probe(path);
  int result = -1;
  MP4FileHandle h = MP4ReadWithResult(path.c_str(), &result);
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE) << result;
  // The loop below looks up a track for each expected name, so a wrong count has to stop the test
  // here.
  ASSERT_EQ(MP4GetNumberOfTracks(h), c.names.size());
  for (uint16_t i = 0; i < c.names.size(); ++i) {
    MP4TrackId id = MP4FindTrackId(h, i);
    ASSERT_NE(id, MP4_INVALID_TRACK_ID);
    ASSERT_NE(MP4GetTrackMediaDataName(h, id), nullptr);
    EXPECT_STREQ(MP4GetTrackMediaDataName(h, id), c.names[i]);
    MP4SampleId n = MP4GetTrackNumberOfSamples(h, id);
    EXPECT_EQ(n, probe[i].frames) << c.names[i];
    uint64_t bytes = 0;
    bool anyOffset = false;
    MP4Timestamp last = 0;
    for (MP4SampleId s = 1; s <= n; ++s) {
      uint8_t* data = nullptr;
      uint32_t size = 0;
      MP4Timestamp start = 0;
      MP4Duration duration = 0, offset = 0;
      // data starts as null, so the layer hands back a buffer of its own, which the caller frees
      // for each sample.
      ASSERT_TRUE(MP4ReadSample(h, id, s, &data, &size, &start, &duration, &offset, nullptr)) << s;
      MP4Free(data);
      bytes += size;
      anyOffset |= offset != 0;
      // Start times are decoding times and may not go backwards even with B-frames; the reordering
      // for display lies in offset alone.
      EXPECT_GE(start, last);
      last = start;
    }
    EXPECT_EQ(bytes, probe[i].bytes) << c.names[i];
    const char* type = MP4GetTrackType(h, id);
    if (!strcmp(type, "vide")) {
      EXPECT_EQ(MP4GetTrackVideoWidth(h, id), 160);
      EXPECT_EQ(MP4GetTrackVideoHeight(h, id), 120);
      char* info = MP4Info(h, id);
      ASSERT_NE(info, nullptr);
      // The bit rate before "kbps" depends on the encoder and is left open. Being a substring
      // search, this also accepts further digits after 25.
      EXPECT_NE(strstr(info, "kbps, 160x120 @ 25"), nullptr) << info;
      MP4Free(info);
      uint32_t len = 0;
      uint8_t **vps = nullptr, **sps = nullptr, **pps = nullptr;
      uint32_t *vpsSize = nullptr, *spsSize = nullptr, *ppsSize = nullptr;
      // The video entries of the table are avc1, hvc1 or hev1, so whatever is not avc1 here is
      // H.265.
      if (!strcmp(c.names[i], "avc1")) {
        EXPECT_TRUE(MP4GetTrackH264LengthSize(h, id, &len));
        ASSERT_TRUE(MP4GetTrackH264SeqPictHeaders(h, id, &sps, &spsSize, &pps, &ppsSize));
      } else {
        EXPECT_TRUE(MP4GetTrackH265LengthSize(h, id, &len));
        ASSERT_TRUE(MP4GetTrackH265SeqPictHeaders(h, id, &vps, &vpsSize, &sps, &spsSize, &pps,
                                                  &ppsSize));
        ASSERT_NE(vps, nullptr);
        // The list of sets ends with a null pointer and the list of sizes with a zero, so a single
        // set means that entry 1 holds the end marks.
        EXPECT_NE(vps[0], nullptr);
        EXPECT_EQ(vps[1], nullptr);
        // The type of an H.265 NAL unit is the six bits after the top bit of its first byte: 0x40
        // >> 1 & 63 is 32, the video parameter set. The shift binds tighter than the mask.
        EXPECT_EQ(vps[0][0] >> 1 & 63, 32);
        EXPECT_EQ(vpsSize[1], 0u);
        MP4Free(vps[0]);
        MP4Free(vps);
        MP4Free(vpsSize);
      }
      // The bytes of the length prefix before each NAL unit, not the size field as stored, which
      // would be 3.
      EXPECT_EQ(len, 4u);
      ASSERT_NE(sps, nullptr);
      ASSERT_NE(sps[0], nullptr);
      EXPECT_EQ(sps[1], nullptr);
      EXPECT_EQ(spsSize[1], 0u);
      ASSERT_NE(pps[0], nullptr);
      // The sets and the arrays that point to them are separate allocations, so the sets go first,
      // while the arrays can still be read.
      MP4Free(sps[0]);
      MP4Free(pps[0]);
      MP4Free(sps);
      MP4Free(spsSize);
      MP4Free(pps);
      MP4Free(ppsSize);
      // B-frames: rendering offsets from ctts.
      if (std::string(c.name) == "Avc1WithBFramesAndAac") {
        EXPECT_TRUE(anyOffset);
      }
    } else {
      EXPECT_EQ(MP4GetTrackAudioChannels(h, id), c.channels);
      EXPECT_EQ(MP4GetTrackTimeScale(h, id), c.rate);
      if (!strcmp(c.names[i], "mp4a")) {
        EXPECT_EQ(MP4GetTrackAudioMpeg4Type(h, id), 2);  // AAC LC
        uint8_t* cfg = nullptr;
        uint32_t cfgSize = 0;
        ASSERT_TRUE(MP4GetTrackESConfiguration(h, id, &cfg, &cfgSize));
        // An AudioSpecificConfig for AAC LC needs 5 bits of object type, 4 of frequency index and
        // 4 of channel configuration: 13 bits, hence two bytes at least.
        EXPECT_GE(cfgSize, 2u);
        MP4Free(cfg);
        char* info = MP4Info(h, id);
        EXPECT_NE(strstr(info, "audio\tMPEG-4 AAC LC, "), nullptr) << info;
        MP4Free(info);
      }
    }
  }
  MP4Close(h, 0);
}

INSTANTIATE_TEST_SUITE_P(Mp4Layer, OtherWriter, testing::ValuesIn(kOtherFiles),
                         [](const testing::TestParamInfo<OtherFile>& i) { return i.param.name; });

// A fragmented file: its samples are those ffprobe lists, with their sizes
// and sync flags; cut at any point, what remains readable is the samples
// that lie whole before the cut (a torn last fragment ends at its last
// whole sample), and a file that grows again gives the rest.
TEST(Mp4Ffmpeg, FragmentedFileIsReadWholeAndCut) {
  TempFiles tmp;
  // Two seconds at 25 pictures make 50 samples. With -g 10 the keys are samples 1, 11, 21, 31 and
  // 41, and frag_keyframe starts a fragment at each. empty_moov keeps samples out of the moov, and
  // -bf 0 keeps B-frames out.
  std::string path = Make(tmp, "frag.mp4",
                          std::string(kVideo) + "-t 2 -c:v libx264 -g 10 -bf 0 -movflags frag_keyframe+empty_moov");
  std::string probe = RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=size,pos,flags -of csv=p=0 " +
                                 path);
  struct P {
    uint32_t size;
    uint64_t pos;
    bool key;
  };
  std::vector<P> want;
  for (size_t at = 0; at < probe.size();) {
    size_t nl = probe.find('\n', at);
    std::string line = probe.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? probe.size() : nl + 1;
    unsigned size = 0;
    unsigned long long pos = 0;
    // Zeroed, with room for the seven characters of %7s and a terminator. ffprobe puts K first in
    // the flags of a key packet.
    char flags[8] = {};
    if (sscanf(line.c_str(), "%u,%llu,%7s", &size, &pos, flags) == 3) want.push_back({size, pos, flags[0] == 'K'});
  }
  // The cuts below index want up to 35, so a short listing must end the test here.
  ASSERT_EQ(want.size(), 50u);
  MP4FileHandle h = MP4Read(path.c_str());
  ASSERT_NE(h, MP4_INVALID_FILE_HANDLE);
  EXPECT_TRUE(MP4IsFragmented(h));
  ASSERT_EQ(MP4GetTrackNumberOfSamples(h, 1), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    bool sync = false;
    ASSERT_TRUE(MP4ReadSample(h, 1, (MP4SampleId)(i + 1), &data, &size, nullptr, nullptr, nullptr, &sync)) << i;
    EXPECT_EQ(size, want[i].size) << i;
    EXPECT_EQ(sync, want[i].key) << i;
    MP4Free(data);
  }
  // The sample for a time walks the fragments' sync samples.
  const uint32_t scale = MP4GetTrackTimeScale(h, 1);
  // With a scale of 12800, say, a picture lasts 512 ticks and 0.4 s is 5120: ten pictures lie
  // before it, so sample 11 starts right there.
  EXPECT_EQ(MP4GetSampleIdFromTime(h, 1, scale * 2 / 5, true), 11u);      // 0.4 s: picture 11, a key
  // At 5632 of the same scale sample 12 starts, which is no key. The answer goes forward to key
  // 21, not back to 11.
  EXPECT_EQ(MP4GetSampleIdFromTime(h, 1, scale * 2 / 5 + scale / 25, true), 21u);  // a picture later: the next key
  MP4Close(h, 0);

  Bytes all = ReadAll(path);
  // The cuts fall right after sample 4, one byte into sample 15, one byte before the end of sample
  // 36, and one byte before the end of the file. The cast gives all four values one type, which a
  // braced list in a range-for needs.
  for (size_t cut : {want[3].pos + want[3].size, want[14].pos + 1, want[35].pos + want[35].size - 1, (uint64_t)all.size() - 1}) {
    SCOPED_TRACE(cut);
    std::string part = tmp.Path("part.mp4");
    WriteAll(part, Bytes(all.begin(), all.begin() + cut));
    MP4FileHandle p = MP4Read(part.c_str());
    ASSERT_NE(p, MP4_INVALID_FILE_HANDLE);
    // Counting stops at the first sample that is not whole, which relies on want being in file
    // order. For the cut at want[14].pos + 1, samples 1 to 14 end before it and one byte of the
    // 15th remains, so whole is 14.
    size_t whole = 0;
    while (whole < want.size() && want[whole].pos + want[whole].size <= cut) ++whole;
    EXPECT_EQ(MP4GetTrackNumberOfSamples(p, 1), whole);
    // The rest of the file arrives: the reader takes it.
    WriteAll(part, all);
    // The handle opened on the short file stays in use, and the call answers how many samples it
    // gained: 50 - 14 = 36 for the second cut, or 0 if no sample was missing.
    EXPECT_EQ(MP4RefreshFragments(p), (int)(want.size() - whole));
    EXPECT_EQ(MP4GetTrackNumberOfSamples(p, 1), want.size());
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // Reading the last sample shows that the refreshed index leads to real data and not just to a
    // larger count.
    ASSERT_TRUE(MP4ReadSample(p, 1, (MP4SampleId)want.size(), &data, &size));
    EXPECT_EQ(size, want.back().size);
    MP4Free(data);
    MP4Close(p, 0);
  }
}

// Copies every track of an ffmpeg file through our reader into our writer,
// the way the recorder writes (parameter sets from the source's header).
int CopyThroughLayer(const std::string& in, const std::string& out) {
  MP4FileHandle r = MP4Read(in.c_str());
  if (!r) return -1;
  MP4FileHandle w = MP4CreateEx(out.c_str(), 3, 1, 1, nullptr, 0, nullptr, 0);
  if (!w) return -1;
  // Tracks are copied one after the other in source order, so stream numbers of source and copy
  // agree, which the comparison in CopiedFile needs.
  for (uint16_t i = 0; i < MP4GetNumberOfTracks(r); ++i) {
    MP4TrackId id = MP4FindTrackId(r, i);
    std::string name = MP4GetTrackMediaDataName(r, id);
    uint32_t ts = MP4GetTrackTimeScale(r, id);
    MP4TrackId t = MP4_INVALID_TRACK_ID;
    uint8_t **vps = nullptr, **sps = nullptr, **pps = nullptr;
    uint32_t *vs = nullptr, *ss = nullptr, *ps = nullptr;
    if (name == "avc1") {
      MP4GetTrackH264SeqPictHeaders(r, id, &sps, &ss, &pps, &ps);
      // Byte 0 of the SPS is the NAL header; bytes 1 to 3 are profile, compatibility flags and
      // level, in the order of the arguments. The final 3 is the length size minus one: samples
      // are copied with the 4-byte prefixes they have, so the header must announce the same.
      t = MP4AddH264VideoTrack(w, ts, MP4_INVALID_DURATION, MP4GetTrackVideoWidth(r, id),
                               MP4GetTrackVideoHeight(r, id), sps[0][1], sps[0][2], sps[0][3], 3);
      for (int k = 0; sps[k]; ++k) MP4AddH264SequenceParameterSet(w, t, sps[k], (uint16_t)ss[k]);
      for (int k = 0; pps[k]; ++k) MP4AddH264PictureParameterSet(w, t, pps[k], (uint16_t)ps[k]);
    } else if (name == "hvc1" || name == "hev1") {
      MP4GetTrackH265SeqPictHeaders(r, id, &vps, &vs, &sps, &ss, &pps, &ps);
      t = MP4AddH265VideoTrack(w, ts, MP4_INVALID_DURATION, MP4GetTrackVideoWidth(r, id),
                               MP4GetTrackVideoHeight(r, id), 3);
      for (int k = 0; vps[k]; ++k) MP4AddH265VideoParameterSet(w, t, vps[k], (uint16_t)vs[k]);
      for (int k = 0; sps[k]; ++k) MP4AddH265SequenceParameterSet(w, t, 0, 0, 0, sps[k], (uint16_t)ss[k]);
      for (int k = 0; pps[k]; ++k) MP4AddH265PictureParameterSet(w, t, pps[k], (uint16_t)ps[k]);
    } else if (name == "mp4a") {
      // An AAC LC frame decodes to 1024 samples, which is the track's default duration; each write
      // below still passes the duration that was read.
      t = MP4AddAudioTrack(w, ts, 1024, MP4_MPEG4_AUDIO_TYPE);
      MP4SetTrackIntegerProperty(w, t, "mdia.minf.stbl.stsd.mp4a.channels", MP4GetTrackAudioChannels(r, id));
      uint8_t* cfg = nullptr;
      uint32_t n = 0;
      if (MP4GetTrackESConfiguration(r, id, &cfg, &n)) MP4SetTrackESConfiguration(w, t, cfg, n);
      MP4Free(cfg);
    } else if (name == "alaw") {
      t = MP4AddALawAudioTrack(w, ts);
      MP4SetTrackIntegerProperty(w, t, "mdia.minf.stbl.stsd.alaw.channels", 1);
    }
    // Lists that the codec does not have stay null, as vps does for avc1, hence the test of list.
    // This cleanup stands before the continue below so that it runs for skipped tracks too.
    for (uint8_t** list : {vps, sps, pps})
      for (int k = 0; list && list[k]; ++k) MP4Free(list[k]);
    for (void* p : {(void*)vps, (void*)sps, (void*)pps, (void*)vs, (void*)ss, (void*)ps}) MP4Free(p);
    // A media name without a branch above leaves t invalid and the track is dropped; the caller
    // notices by the number of streams in the copy.
    if (!t) continue;
    for (MP4SampleId s = 1; s <= MP4GetTrackNumberOfSamples(r, id); ++s) {
      uint8_t* data = nullptr;
      uint32_t size = 0;
      MP4Duration d = 0, o = 0;
      bool sync = false;
      if (!MP4ReadSample(r, id, s, &data, &size, nullptr, &d, &o, &sync)) return -1;
      bool ok = MP4WriteSample(w, t, data, size, d, o, sync);
      // Freed before the result is looked at, so that a failed write does not leak the sample.
      MP4Free(data);
      if (!ok) return -1;
    }
  }
  MP4Close(r, 0);
  // The index is written when the file is closed, so an error there shows up in this result alone.
  // 0 means that the whole copy succeeded.
  return MP4Close(w, 0);
}

// The general fields of an hvcC: everything before the arrays but the
// lengthSizeMinusOne byte, which writers choose freely.
Bytes HvcCGeneral(const Bytes& f, const std::string& entry) {
  Box b = Find(f, "moov/trak/mdia/minf/stbl/stsd/" + entry + "/hvcC");
  EXPECT_TRUE(b.found);
  // The offsets below would point at unrelated bytes without the box. The empty result cannot pass
  // unnoticed, as the EXPECT above has already failed.
  if (!b.found) return {};
  // Up to the level, then chroma format and bit depths.
  Bytes g(&f[b.Body()], &f[b.Body() + 13]);
  // The first part is 13 bytes: version, profile, 4 of compatibility flags, 6 of constraint flags
  // and the level. Bytes 13 to 15, spatial segmentation and parallelism type, are left out; 16 to
  // 18 are chroma format and the two bit depths. The result has 16 bytes.
  g.insert(g.end(), &f[b.Body() + 16], &f[b.Body() + 19]);
  return g;
}

struct CopyCase {
  const char* name;
  const char* args;
  std::vector<const char*> codecs;  // ffprobe codec names of our copy
};

// "-f mov" overrides the .mp4 name of the source, because ffmpeg's mp4 muxer does not take A-law.
// yuv420p gives 8-bit 4:2:0 pictures, which the "Main" profile checked below depends on.
const CopyCase kCopies[] = {
    {"H264BFramesAndAac", "-t 2 -c:v libx264 -bf 2 -g 12 -c:a aac -ac 1", {"h264", "aac"}},
    {"H265AndAlaw", "-t 1 -pix_fmt yuv420p -c:v libx265 -x265-params log-level=none -tag:v hvc1 -c:a pcm_alaw -f mov",
     {"hevc", "pcm_alaw"}},
};

class CopiedFile : public testing::TestWithParam<CopyCase> {};

// The copy is judged three ways: stream facts against the source, hashes of the pictures against
// the source, and a full decode without errors.
TEST_P(CopiedFile, FfprobeReadsItAndPicturesMatch) {
  const CopyCase& c = GetParam();
  TempFiles tmp;
  std::string src = Make(tmp, "src.mp4", std::string(kVideo) + kAudio + c.args);
  std::string out = tmp.Path("copy.mp4");
  ASSERT_EQ(CopyThroughLayer(src, out), 0);
  std::map<int, StreamFacts> a = Probe(src), b = Probe(out);
  ASSERT_EQ(b.size(), c.codecs.size());
  for (size_t i = 0; i < c.codecs.size(); ++i) {
    EXPECT_EQ(b[(int)i].codec, c.codecs[i]);
    EXPECT_EQ(b[(int)i].frames, a[(int)i].frames) << i;
    EXPECT_EQ(b[(int)i].bytes, a[(int)i].bytes) << i;
  }
  std::vector<std::string> want = FrameHashes(src), got = FrameHashes(out);
  // If neither file could be decoded, two empty lists would compare equal, so emptiness is ruled
  // out first.
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(got, want);
  int status = -1;
  // -xerror turns a decoding error into a failing exit status, and the null output makes ffmpeg
  // decode everything without writing a file.
  RunCommand("ffmpeg -v error -xerror -i '" + out + "' -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  if (std::string(c.name) == "H265AndAlaw") {
    // Our hev1 takes its general fields from the SPS: as ffmpeg's hvc1 has them.
    EXPECT_EQ(HvcCGeneral(ReadAll(out), "hev1"), HvcCGeneral(ReadAll(src), "hvc1"));
    MP4FileHandle r = MP4Read(out.c_str());
    ASSERT_NE(r, MP4_INVALID_FILE_HANDLE);
    char* info = MP4Info(r, 1);
    ASSERT_NE(info, nullptr);
    // rfind with position 0 tests for a prefix. The level after the @ is the encoder's choice and
    // is not fixed here.
    EXPECT_EQ(std::string(info).rfind("1\tvideo\tH265 Main@", 0), 0u) << info;
    MP4Free(info);
    MP4Close(r, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Mp4Layer, CopiedFile, testing::ValuesIn(kCopies),
                         [](const testing::TestParamInfo<CopyCase>& i) { return i.param.name; });

}  // namespace
