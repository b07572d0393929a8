// Finalising: a fragmented file (a recording that was killed, or another
// writer's) copied into a plain MP4 beside it, through the layer's own
// reader and writer: every whole sample with its decoding time, duration,
// rendering offset and sync flag, the tracks interleaved by time.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mp4_internal.h"

namespace {

// Opens the input through the layer's reader, recreates each track the writer can make, then
// writes samples one at a time into a new plain file. MP4Finalize drives it: AddLike builds an
// output track from an input track's sample entry, and a Copy per accepted track remembers how far
// that track has got. The main loop compares those positions to choose the next sample. Tracks
// have to be added before the first sample is written, and the output counts as good only once its
// close has succeeded. Failures come back as negative codes, with a sentence in the caller's
// buffer.
void Say(char* why, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Say(char* why, size_t size, const char* fmt, ...) {
  if (!why || !size) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why, size, fmt, ap);
  va_end(ap);
}

// The reader ends a set array with a null slot, so no count is passed; a null array is accepted
// and only the frees of null remain.
void FreeSets(uint8_t** sets, uint32_t* sizes) {
  for (size_t i = 0; sets && sets[i]; ++i) MP4Free(sets[i]);
  MP4Free(sets);
  MP4Free(sizes);
}

// The name is null unless the track has exactly one sample entry; such a track then matches no
// kind and AddLike gives 0.
bool Same(const char* a, const char* b) { return a && strcmp(a, b) == 0; }

struct Copy {
  MP4TrackId in = 0, out = 0;
  uint32_t scale = 0;
  uint32_t samples = 0;
  // Sample numbers start at 1, so the track is finished once next exceeds samples.
  uint32_t next = 1;
  uint64_t nextTime = 0;  // decoding time of the next sample
};

// A track of the output like the input's; 0 for a sample entry the writer
// does not make.
MP4TrackId AddLike(MP4FileHandle in, MP4FileHandle out, MP4TrackId id) {
  const char* name = MP4GetTrackMediaDataName(in, id);
  uint32_t scale = MP4GetTrackTimeScale(in, id);
  MP4Duration fixed = MP4GetTrackFixedSampleDuration(in, id);
  // Several different durations in the input give MP4_INVALID_DURATION, which must not become the
  // track's default. 0 does no harm here, as the copy loop passes each sample's own duration.
  MP4Duration each = fixed == MP4_INVALID_DURATION ? 0 : fixed;
  if (Same(name, "avc1") || Same(name, "avc3")) {
    uint8_t **sps = nullptr, **pps = nullptr;
    uint32_t *spsSize = nullptr, *ppsSize = nullptr, length = 4;
    if (!MP4GetTrackH264SeqPictHeaders(in, id, &sps, &spsSize, &pps, &ppsSize)) return 0;
    (void)MP4GetTrackH264LengthSize(in, id, &length);
    MP4TrackId t = 0;
    // Bytes 1 to 3 of the first SPS, behind its NAL header byte, are profile, compatibility flags
    // and level, so a shorter set cannot describe the track and t stays 0.
    if (sps && sps[0] && spsSize[0] >= 4) {
      t = MP4AddH264VideoTrack(out, scale, each, MP4GetTrackVideoWidth(in, id), MP4GetTrackVideoHeight(in, id),
                               sps[0][1], sps[0][2], sps[0][3], (uint8_t)(length ? length - 1 : 3));
      for (size_t i = 0; t && sps[i]; ++i) MP4AddH264SequenceParameterSet(out, t, sps[i], (uint16_t)spsSize[i]);
      for (size_t i = 0; t && pps && pps[i]; ++i) MP4AddH264PictureParameterSet(out, t, pps[i], (uint16_t)ppsSize[i]);
    }
    FreeSets(sps, spsSize);
    FreeSets(pps, ppsSize);
    return t;
  }
  if (Same(name, "hvc1") || Same(name, "hev1")) {
    uint8_t **vps = nullptr, **sps = nullptr, **pps = nullptr;
    uint32_t *vpsSize = nullptr, *spsSize = nullptr, *ppsSize = nullptr, length = 4;
    if (!MP4GetTrackH265SeqPictHeaders(in, id, &vps, &vpsSize, &sps, &spsSize, &pps, &ppsSize)) return 0;
    (void)MP4GetTrackH265LengthSize(in, id, &length);
    // No profile or level is passed: the writer takes them from the first SPS added below, which
    // is also why the hints there are 0. A length field of 4 bytes is passed as 3.
    MP4TrackId t = MP4AddH265VideoTrack(out, scale, each, MP4GetTrackVideoWidth(in, id),
                                        MP4GetTrackVideoHeight(in, id), (uint8_t)(length ? length - 1 : 3));
    for (size_t i = 0; t && vps && vps[i]; ++i) MP4AddH265VideoParameterSet(out, t, vps[i], (uint16_t)vpsSize[i]);
    for (size_t i = 0; t && sps && sps[i]; ++i)
      MP4AddH265SequenceParameterSet(out, t, 0, 0, 0, sps[i], (uint16_t)spsSize[i]);
    for (size_t i = 0; t && pps && pps[i]; ++i) MP4AddH265PictureParameterSet(out, t, pps[i], (uint16_t)ppsSize[i]);
    FreeSets(vps, vpsSize);
    FreeSets(sps, spsSize);
    FreeSets(pps, ppsSize);
    return t;
  }
  int channels = MP4GetTrackAudioChannels(in, id);
  if (Same(name, "alaw") || Same(name, "ulaw")) {
    MP4TrackId t = Same(name, "alaw") ? MP4AddALawAudioTrack(out, scale) : MP4AddULawAudioTrack(out, scale);
    // The writer declares 2 channels until told otherwise, so a mono track needs this; the reader
    // answers -1 when there is no audio entry.
    if (t && channels > 0)
      (void)MP4SetTrackIntegerProperty(out, t, Same(name, "alaw") ? "mdia.minf.stbl.stsd.alaw.channels"
                                                                   : "mdia.minf.stbl.stsd.ulaw.channels",
                                       channels);
    // Replaces the 20 ms default that the writer gives G.711 tracks.
    if (t) (void)MP4SetTrackFixedSampleDuration(out, t, each);
    return t;
  }
  if (Same(name, "mp4a")) {
    uint8_t type = MP4GetTrackEsdsObjectTypeId(in, id);
    // An object type of 0 means the input has no esds; AAC is then assumed.
    MP4TrackId t = MP4AddAudioTrack(out, scale, each, type ? type : MP4_MPEG4_AUDIO_TYPE);
    uint8_t* config = nullptr;
    uint32_t size = 0;
    if (t && MP4GetTrackESConfiguration(in, id, &config, &size)) (void)MP4SetTrackESConfiguration(out, t, config, size);
    MP4Free(config);
    if (t && channels > 0) (void)MP4SetTrackIntegerProperty(out, t, "mdia.minf.stbl.stsd.mp4a.channels", channels);
    return t;
  }
  return 0;
}

}  // namespace

int MP4Finalize(const char* inName, const char* outName, char* why, size_t whySize) {
  Say(why, whySize, "%s", "");
  int result = MP4_READ_OK;
  MP4FileHandle in = MP4ReadWithResult(inName, &result);
  if (!in) {
    switch (result) {
      case MP4_READ_NO_MOOV:
        Say(why, whySize,
            "it has neither a movie box nor fragments: where its samples begin and end is not written anywhere");
        break;
      case MP4_READ_OPEN_FAILED: Say(why, whySize, "it cannot be opened"); break;
      default: Say(why, whySize, "its boxes are damaged"); break;
    }
    return -20;
  }
  MP4FileHandle out = MP4CreateEx(outName, MP4_CREATE_64BIT_DATA | MP4_CREATE_64BIT_TIME, 1, 1, nullptr, 0, nullptr, 0);
  if (!out) {
    MP4Close(in, 0);
    Say(why, whySize, "%s cannot be created", outName);
    return -21;
  }
  // This scale is also used to convert the edit delays below, so the output must be set to the
  // same value.
  const uint32_t movieScale = MP4GetTimeScale(in) ? MP4GetTimeScale(in) : 1000;
  (void)MP4SetTimeScale(out, movieScale);
  Copy copies[16];
  size_t n = 0;
  uint32_t tracks = MP4GetNumberOfTracks(in);
  for (uint32_t i = 0; i < tracks && n < 16; ++i) {
    MP4TrackId id = MP4FindTrackId(in, (uint16_t)i);
    Copy c;
    c.in = id;
    c.scale = MP4GetTrackTimeScale(in, id);
    c.samples = MP4GetTrackNumberOfSamples(in, id);
    // A scale of 0 would later be a divisor in MulDiv, and a track without samples has nothing to
    // interleave.
    if (!c.scale || !c.samples) continue;
    c.out = AddLike(in, out, id);
    if (!c.out) {
      const char* name = MP4GetTrackMediaDataName(in, id);
      Say(why, whySize, "track %u (%s) is of a kind that is not copied", (unsigned)id, name ? name : "?");
      // The other tracks are still copied, so a result of 0 can come with text in why.
      continue;
    }
    // Where its presentation begins (an encoder's priming, a track that
    // starts later) stays where it was.
    MP4Timestamp mediaTime = 0;
    MP4Duration delay = 0;
    // The reader gives the delay in track ticks, the writer wants movie ticks: 24000 at a scale of
    // 48000 becomes 500 at a movie scale of 1000. The media time stays in track ticks.
    if (MP4GetTrackEditStart(in, id, &mediaTime, &delay) && (mediaTime || delay))
      (void)MP4SetTrackPresentation(out, c.out, zrmp4::MulDiv(delay, movieScale, c.scale), mediaTime);
    MP4Duration d = 0, o = 0;
    (void)MP4GetSampleTime(in, id, 1, &c.nextTime, &d, &o);
    copies[n++] = c;
  }
  if (n == 0) {
    MP4Close(out, 0);
    MP4Close(in, 0);
    // Removed after the close, because Windows does not delete a file that is still open.
    remove(outName);
    // A message about a track left out is kept, since it says more than this one.
    if (!why || !why[0]) Say(why, whySize, "it holds no samples");
    return -10;
  }
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  int rc = 0;
  for (;;) {
    // The track whose next sample comes first in time.
    Copy* pick = nullptr;
    for (size_t i = 0; i < n; ++i) {
      Copy& c = copies[i];
      if (c.next > c.samples) continue;
      // Compares nextTime / scale by cross-multiplying, which avoids rounding. Audio at 1024 of
      // 48000 against video at 3000 of 90000 gives 92160000 < 144000000, so audio goes first. The
      // products can pass 64 bits, hence the wider type. On a tie the earlier track stays picked.
      if (!pick || (unsigned __int128)c.nextTime * pick->scale < (unsigned __int128)pick->nextTime * c.scale) pick = &c;
    }
    if (!pick) break;
    uint32_t size = MP4GetSampleSize(in, pick->in, pick->next);
    if (size > capacity) {
      // Kept in a separate pointer because a failed realloc leaves the old buffer allocated, and
      // it is still freed after the loop.
      uint8_t* grown = static_cast<uint8_t*>(realloc(buffer, size));
      if (!grown) {
        rc = -6;
        Say(why, whySize, "no memory for a sample of %u bytes", size);
        break;
      }
      buffer = grown;
      capacity = size;
    }
    // A non-null pointer makes the reader fill this buffer instead of allocating; got goes in as
    // the room available and comes back as the sample's size.
    uint8_t* at = buffer;
    uint32_t got = capacity;
    MP4Timestamp start = 0;
    MP4Duration duration = 0, offset = 0;
    bool sync = false;
    bool read = size ? MP4ReadSample(in, pick->in, pick->next, &at, &got, &start, &duration, &offset, &sync) : false;
    // Advanced before the result is looked at; otherwise an unreadable sample would be picked
    // again for ever.
    ++pick->next;
    MP4Duration d = 0, o = 0;
    if (pick->next <= pick->samples) (void)MP4GetSampleTime(in, pick->in, pick->next, &pick->nextTime, &d, &o);
    if (!read) continue;  // a damaged sample is left out, as players leave it
    if (!MP4WriteSample(out, pick->out, buffer, got, duration, offset, sync)) {
      rc = MP4GetFileError(out) ? MP4GetFileError(out) : -21;
      Say(why, whySize, "writing %s failed", outName);
      break;
    }
  }
  free(buffer);
  // The close writes the last chunks and the movie box, so it can be the first step to fail, for
  // instance on a full disk.
  int closed = MP4Close(out, 0);
  MP4Close(in, 0);
  // An error from the loop takes precedence over that of the close.
  if (rc == 0 && closed != 0) {
    rc = closed;
    Say(why, whySize, "finishing %s failed", outName);
  }
  if (rc != 0) remove(outName);
  return rc;
}
