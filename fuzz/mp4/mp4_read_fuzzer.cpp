// Arbitrary bytes as an MP4 file: MP4ReadMemory and every reading call on
// what it gives must end, stay inside the input and allocate no more than
// the input holds.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "mp4v2.h"

namespace {

void FreeSets(uint8_t** sets, uint32_t* sizes) {
  for (size_t i = 0; sets && sets[i]; ++i) MP4Free(sets[i]);
  MP4Free(sets);
  MP4Free(sizes);
}

volatile uint8_t sink;

// Sample reads per track; the tables themselves are bounded by the input.
constexpr MP4SampleId kMaxReads = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int result = -1;
  MP4FileHandle h = MP4ReadMemory(data, size, &result);
  if (!h) return 0;
  (void)MP4GetTimeScale(h);
  (void)MP4GetDuration(h);
  (void)MP4GetRecordedTimeMs(h);
  (void)MP4IsFragmented(h);
  (void)MP4RefreshFragments(h);
  MP4Free(MP4Info(h));
  uint32_t tracks = MP4GetNumberOfTracks(h);
  (void)MP4GetNumberOfTracks(h, MP4_VIDEO_TRACK_TYPE);
  for (uint32_t i = 0; i <= tracks; ++i) {  // one past the end too
    MP4TrackId id = MP4FindTrackId(h, (uint16_t)i);
    (void)MP4GetTrackType(h, id);
    (void)MP4GetTrackMediaDataName(h, id);
    (void)MP4GetTrackTimeScale(h, id);
    (void)MP4GetTrackDuration(h, id);
    (void)MP4GetTrackBitRate(h, id);
    (void)MP4GetTrackFixedSampleDuration(h, id);
    (void)MP4GetTrackAudioMpeg4Type(h, id);
    (void)MP4GetTrackAudioChannels(h, id);
    (void)MP4GetTrackVideoWidth(h, id);
    (void)MP4GetTrackVideoHeight(h, id);
    (void)MP4GetTrackVideoFrameRate(h, id);
    (void)MP4GetTrackMaxSampleSize(h, id);
    MP4Timestamp editMedia = 0;
    MP4Duration editDelay = 0;
    (void)MP4GetTrackEditStart(h, id, &editMedia, &editDelay);
    (void)MP4GetTrackEsdsObjectTypeId(h, id);
    (void)MP4GetTrackAudioSampleBits(h, id);
    {
      // Runs of samples within a chunk, as tiny PCM samples are read.
      uint32_t runSamples = 0, runBytes = 0;
      if (MP4GetSampleRun(h, id, 1, 1024, 1024, &runSamples, &runBytes) && runBytes <= (1u << 20)) {
        uint8_t* run = static_cast<uint8_t*>(malloc(runBytes ? runBytes : 1));
        MP4Timestamp runStart = 0;
        MP4Duration runDuration = 0;
        uint32_t got = 0;
        if (run && MP4ReadSampleRun(h, id, 1, runSamples, run, runBytes, &got, &runStart, &runDuration) && got)
          sink ^= run[got - 1];
        free(run);
      }
      MP4Timestamp t0 = 0;
      MP4Duration d0 = 0, o0 = 0;
      (void)MP4GetSampleTime(h, id, 1, &t0, &d0, &o0);
    }
    MP4Free(MP4Info(h, id));
    uint32_t len = 0;
    (void)MP4GetTrackH264LengthSize(h, id, &len);
    (void)MP4GetTrackH265LengthSize(h, id, &len);
    uint8_t **vps, **sps, **pps;
    uint32_t *vs, *ss, *ps;
    if (MP4GetTrackH264SeqPictHeaders(h, id, &sps, &ss, &pps, &ps)) {
      FreeSets(sps, ss);
      FreeSets(pps, ps);
    }
    if (MP4GetTrackH265SeqPictHeaders(h, id, &vps, &vs, &sps, &ss, &pps, &ps)) {
      FreeSets(vps, vs);
      FreeSets(sps, ss);
      FreeSets(pps, ps);
    }
    uint8_t* config = nullptr;
    uint32_t configSize = 0;
    if (MP4GetTrackESConfiguration(h, id, &config, &configSize)) MP4Free(config);

    MP4SampleId n = MP4GetTrackNumberOfSamples(h, id);
    MP4Timestamp last = 0;
    for (MP4SampleId s = 0; s <= n + 1 && s <= kMaxReads; ++s) {
      uint8_t* bytes = nullptr;
      uint32_t count = 0;
      MP4Timestamp start = 0;
      MP4Duration duration = 0, offset = 0;
      bool sync = false;
      if (MP4ReadSample(h, id, s, &bytes, &count, &start, &duration, &offset, &sync)) {
        if (count) sink ^= bytes[count - 1];  // touches the last byte read
        MP4Free(bytes);
        last = start + duration;
      }
    }
    // Backwards, as a player in reverse does (the read cursor is of no use).
    for (MP4SampleId s = n < kMaxReads ? n : kMaxReads; s > 0 && s + 64 > n; --s) {
      uint8_t* bytes = nullptr;
      uint32_t count = 0;
      if (MP4ReadSample(h, id, s, &bytes, &count)) MP4Free(bytes);
    }
    for (MP4Timestamp when : {(MP4Timestamp)0, last / 2, last, last + 1}) {
      (void)MP4GetSampleIdFromTime(h, id, when, false);
      (void)MP4GetSampleIdFromTime(h, id, when, true);
    }
  }
  MP4Close(h, 0);
  return 0;
}
