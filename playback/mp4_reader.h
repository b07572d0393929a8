// The MP4 reader: plays back MP4 files through the mp4/ layer. It picks the
// first video and the first audio track, walks their samples by number,
// turns each video sample from length-prefixed units into start-code form
// and merges both tracks into one packet sequence ordered by time. It builds
// no frame index: seeks go through the sample tables.
//
// Packets carry presentation times: video in decode order, each picture at
// its decoding time plus its rendering offset; both tracks placed by their
// edit lists (empty edits start a track later; what an edit hides, a cut
// file's pre-roll or an encoder's priming, is not delivered). PCM and G.711
// stored one sample per entry come in runs of up to 128 ms within a chunk;
// big-endian 16-bit PCM is delivered little-endian; an mp4a track that is
// not AAC is not played. A sample whose size entry or bytes are damaged is
// passed over, and the track goes on.
//
// Packet times, seek targets and file descriptions are on a time line that
// starts at 2000-01-01 00:00:00 local time, or, with "&clock=recorded" in
// the URL, at the time the file says it was recorded (mvhd's creation time,
// to the millisecond where a ©day tag gives it). Descriptions carry that
// time as recordedAtMs either way.
#pragma once

#include <cstdint>
#include <vector>

#include "local_file_r.h"
#include "mp4v2.h"

class CZrMP4FileR : public IZrLocalFileR {
public:
  CZrMP4FileR();
  // Closes a file that the host left open (Close does that normally).
  ~CZrMP4FileR() override;

  const char* GetFormat() override { return "mp4"; }
  // Takes "&clock=recorded" (anywhere in the URL) besides the framework's
  // keys: packets, seeks, windows and descriptions are then on the time
  // line that starts when the file was recorded (where it says so).
  int ParseUrl(const char* text) override;

  // Moves both tracks to a date-time on the MP4 time line; the whole
  // seconds from the file's start to the time moved to. Before the tracks
  // are inspected the target is kept for the playback thread.
  uint32_t Seek(const CZrTime* time) override;
  int OnForwardPlay() override;
  // RESULT_OPEN_FAILED, with the reason printed, for a file that cannot be
  // opened, has no moov (a recording that was never closed) or is damaged.
  // Fragmented files are read. Every member of a previous opening is reset.
  int OpenFile() override;
  int CloseFile() override;
  // Inspects the tracks; RESULT_FAIL for a file with neither video nor
  // audio, a video track of another coding, or a time scale of 0.
  int BuildIndex() override;
  // The next packet in play order; null at the end of both tracks, at the
  // start in backward play, or before BuildIndex succeeded.
  CPacket* ReadFrame() override;
  int FillFrameHead(const uint8_t* head, CPacket* packet) override;
  // Fills the description from the open file, changing no member.
  int ReadFileDesc(CZrFileDesc* desc) override;

  // The MP4 time base, 2000-01-01 00:00:00 local time.
  static CZrTime TimeBase();

protected:
  // One coded unit of a sample: a view into the sample (or into a track
  // parameter set) and the width of the start code put in front of it.
  struct Unit {
    const uint8_t* bytes;
    uint32_t length;
    uint8_t startCode;  // 4 or 3
  };

  // Back to the values of a new reader.
  void ResetMembers();
  // Turns a video sample into its unit list (m_units); the payload bytes.
  uint64_t SplitVideoSample(const uint8_t* sample, uint32_t size, bool sync);
  // Sets a clock to the time base plus ticks of a track.
  void SetClock(CZrTime* clock, uint64_t ticks, uint32_t scale) const;
  // Reads one sample into m_sample; false when it cannot be read whole.
  bool ReadSampleInto(MP4TrackId track, uint64_t id, uint32_t* size, MP4Timestamp* start,
                      MP4Duration* duration, MP4Duration* offset, bool* sync);

  // What one read of a track gave.
  enum class Step { kPacket, kSkip, kEnded, kNoMemory };
  Step ReadVideo(CPacket** out);
  Step ReadAudio(CPacket** out);
  // Whether the merge takes video next, by where the tracks go on.
  bool NextMerge();
  // Stamps a packet with a presentation time (track ticks from the time
  // line's origin) and keeps it in clock.
  void StampPacket(CPacket* packet, CZrTime* clock, int64_t presentationTicks, uint32_t scale);
  // Takes the fragments that a growing fragmented file has gained; true
  // when a track has samples to read again.
  bool FollowFragments();
  // A sample that cannot be read is passed over; said once per file.
  void NoteDamage(MP4TrackId track, uint64_t id);
  // Whether an audio track can be played and how: its codec number, whether
  // its 16-bit samples are big-endian. False (with the reason printed once)
  // for audio that would be delivered as something it is not.
  bool PlayableAudio(MP4TrackId track, uint32_t* codec, bool* bigEndian, bool print);

  uint8_t isH265;
  uint8_t isMJPG;  // the video track holds Motion JPEG pictures
  CZrTime videoClock;        // time of the next video packet            [reader lock]
  CZrTime audioClock;        // time of the next audio packet            [reader lock]
  MP4FileHandle mp4File;     // the open file; null when closed
  uint32_t videoTrack;       // 0 = none
  uint32_t audioTrack;       // 0 = none
  uint64_t nextVideoSample;  // from 1; 0 is no sample                   [reader lock]
  uint64_t nextAudioSample;  //                                          [reader lock]
  uint8_t videoEnded;        // no further video in this direction       [reader lock]
  uint8_t audioEnded;        //                                          [reader lock]
  uint8_t readVideoNext;     // the next read takes video; else audio    [reader lock]
  uint32_t audioCodec;
  uint32_t channels;
  CZrString trackVps;        // the header's first VPS behind 00 00 00 01
  uint8_t audioResync;       // the next audio packet re-bases audioClock [reader lock]
  uint32_t audioTimeScale;
  uint32_t videoTimeScale;
  uint32_t lengthSize;

  // Beyond the members above.
  uint8_t m_inspected;       // BuildIndex succeeded for this opening    [reader lock]
  float m_videoFps;          // the rate that packets carry
  // Where each track goes on: the presentation ticks (decoding time moved
  // by the edit list) of the next sample, for the merge.               [reader lock]
  int64_t m_videoPos, m_audioPos;
  int64_t m_baseSeconds;     // calendar seconds of the time base
  // The edit lists: a track's media time shown first (samples before it are
  // not delivered) and the shift from media ticks to presentation ticks.
  int64_t m_videoEditStart, m_audioEditStart;
  // The first video sample delivered although the edit list hides it: the
  // key frame that the first picture shown is decoded from.
  uint64_t m_prerollFrom;
  int64_t m_videoShift, m_audioShift;
  // Samples taken into one audio packet (PCM stored one sample per entry).
  uint32_t m_audioRun;
  bool m_swapPcm;            // big-endian 16-bit PCM, delivered little-endian
  uint32_t m_damaged;        // samples passed over as damage
  // The packets' time line: its origin and the date-times along it.
  bool m_recordedClock;      // "&clock=recorded" in the URL
  int64_t m_recordedAtMs;    // when the open file was recorded (UTC ms), 0: unknown
  // The origin: the time base, or the recording time with the recorded clock.
  CZrTime LineOrigin() const;
  CZrTime m_origin;
  CZrTimeLine m_timeLine;
  // The track header's parameter sets, put in front of a sync sample that
  // carries none of its own.
  std::vector<std::vector<uint8_t>> m_trackVpsList, m_trackSps, m_trackPps;
  // Sample bytes of the current read, kept between reads.              [reader lock]
  uint8_t* m_sample;
  uint32_t m_sampleCapacity;
  uint32_t m_sampleLimit;    // largest sample of the chosen tracks, capped
  std::vector<Unit> m_units;
};
