// The AVI muxer: turns the frame records of packets into one AVI file. Each
// accepted video or audio record becomes a data chunk at once ("00dc" video
// as it came, "01wb" audio as 16-bit PCM, G.711 expanded on the way in);
// Finish appends the "idx1" index and writes the real header over the
// 2048-byte area reserved at the head of the file. Until then the area holds
// an open header, written with the first video chunk, again when the first
// audio or the recording time comes, and with the counts of the chunks
// before each key frame (all of them handed to the system by then), so that
// a file whose host was killed while it recorded opens in players with all
// its streams and about its length.
//
// File layout: a 2048-byte header area (RIFF, hdrl with avih, the video
// stream list, the audio stream list when the segment had audio, JUNK up to
// 2036, then the movi list head "LIST" size "movi"), the chunks from 2048 on
// (not padded), one zero byte when the data ends at an odd length, "idx1"
// with 16-byte entries (tag, flags 0x10 for key frames, chunk offset from
// the "movi" tag, payload length), and 16 zero bytes outside the RIFF chunk.
// When the first video chunk came with a time, the header list ends with
// "IDIT" and an INFO list with "ICRD" follows it (the recording time, UTC),
// before the JUNK. The byte layout both directions share is avi_layout.h.
//
// The in-memory index holds kAviIndexEntries entries; each time it fills,
// the whole array is appended to the side file (the AVI file's name with
// ".idx" appended), which Finish copies into "idx1" ahead of the rest. Every
// segment starts with an empty side file.
//
// A finished file stays below the bound (2 GiB less one byte by default):
// all lengths and offsets of the layout are 32-bit, and the readers take
// them as signed. A chunk that would carry the finished file past the bound
// is refused; NearBound tells the writer to start a new segment at the next
// key frame well before that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avi_layout.h"
#include "zr_output_file.h"

enum : uint32_t {
  kAviIndexEntries = 300000,   // in-memory index entries before a move to the side file
  kAviDefaultBound = 0x7FFFFFFFu,
  kAviTimeWindow = 16,         // video times put in order before their intervals count
};

// One open segment. Allocated zero-filled by Begin, freed by Finish.
struct AviMuxState {
  ZrOutputFile file;           // the AVI file
  int32_t frameRate;           // fps for the header; 200 and above are rotation markers
  uint32_t width;              // from key-frame records
  uint32_t height;
  uint8_t started;             // a key-frame record came; nothing is written before it
  uint8_t hasAudio;            // an audio record was accepted (written or not)
  uint32_t videoFrameCount;    // video records received, written or not
  std::string sideFileName;    // the AVI file name with ".idx"
  std::vector<uint8_t> audio;  // expanded audio of the current record
  uint8_t header[kAviHeaderArea];
  uint8_t* index;              // indexCapacity entries; grows up to kAviIndexEntries
  int32_t indexCapacity;
  int32_t indexCount;          // entries in use in index
  uint32_t moviOffset;         // offset of the next chunk from the "movi" tag
  uint32_t codec;              // video codec of the segment (CPacket codec value)
  uint32_t firstSec;           // time of the first video record; both 0 = not set
  uint16_t firstMs;
  uint32_t lastSec;            // time of the latest video record
  uint16_t lastMs;

  int32_t knownRate;           // last rate below the markers: from a key-frame record or the writer
  ZrOutputFile side;           // the side file, open once the first move happened
  uint32_t sideEntries;        // entries moved to the side file
  uint64_t audioBytes;         // PCM bytes written in "01wb" chunks
  uint16_t audioChannels;      // of the PCM stored: from the first accepted audio record
  uint32_t audioRate;
  uint32_t bound;              // the finished file stays at or below this length
  uint32_t videoChunks;        // video chunks written: the header's frame count
  uint64_t intervalMs;         // sum of the intervals between video records, gaps left out
  uint32_t intervals;          // how many
  // The latest video times, ascending, not yet counted in the intervals: a
  // stream with B-frames comes in decode order, its times a few frames out
  // of order, so the intervals are those of the times sorted in a window.
  int64_t pendingMs[kAviTimeWindow];
  uint32_t pendingCount;
  uint8_t hasCounted;          // countedMs is set
  int64_t countedMs;           // the latest time counted
  uint8_t hasRecordedAt;       // the first written video chunk had a time
  uint32_t recordedSec;        // its time: UTC seconds since 1970 and milliseconds
  uint16_t recordedMs;
  uint8_t openHeader;          // what the open header declares (kOpen* bits); 0: none written
  uint32_t openFrames;         // the video chunks it counts
  // The sound begins with the pictures: the first audio record is put at
  // the first picture's time, by silence in front of it or by leaving out
  // what it holds of the time before.
  uint8_t hasVideoStart;       // the first written video chunk had a time
  int64_t videoStartMs;        // its time, on the clock of AddFrame's times
  uint8_t audioPlaced;         // the first audio record was placed
  uint64_t audioSkipBytes;     // PCM still to leave out, of the time before the first picture
  // The intervals counted in the earlier segments of the recording whose
  // rate was priorRate: a short segment tells 30 from 29.97 by them.
  uint64_t priorMs;
  uint32_t priorIntervals;
  int32_t priorRate;
};

// The rate of the video stream header: rate / scale frames per second.
struct AviRate {
  uint32_t rate;
  uint32_t scale;
};

class CAVIconv {
public:
  CAVIconv();
  // Finishes a segment still open; its result is lost (call Finish to have it).
  virtual ~CAVIconv();
  CAVIconv(const CAVIconv&) = delete;
  CAVIconv& operator=(const CAVIconv&) = delete;

  // Starts a segment in path: creates the file as a new one, writes the zeroed header
  // area and removes a side file left from an earlier recording. A segment
  // still open is finished first. RESULT_OPEN_FAILED when the file cannot be
  // created; the write's code (RESULT_WRITE_FAILED, RESULT_DISK_FULL) when
  // the header area cannot be written, and then the file is removed. No
  // segment is open after a failure.
  int Begin(const char* path);

  // One packet's whole record (head included) and its time (seconds since
  // 1970, as the C runtime counts them, and milliseconds). 0 when the
  // chunk is in the file, and for records that are skipped (before the first
  // key-frame record, kinds that are not stored). RESULT_NOT_READY without a
  // segment; RESULT_INVALID_ARG for a record shorter than its head;
  // RESULT_NOT_SUPPORTED for 0xF0 audio other than G.711 A-law; the write's
  // code when the chunk could not be written (nothing of it stays); the side
  // file's code when the full index cannot be moved (before the chunk when
  // it would need the slot, nothing written; after the 300,000th chunk,
  // which is written); RESULT_WRITE_FAILED when the chunk would carry the
  // file past its bound.
  int AddFrame(const uint8_t* record, int32_t size, uint32_t timeSec, uint16_t timeMs);

  // Completes the file (index, then header) and ends the segment whatever
  // happens. RESULT_NOT_READY without a segment; otherwise 0 or the first
  // failure: the index could not be written (the file then ends after the
  // chunks and its header says it has no index) or the header could not be.
  // Chunks written before are never cut.
  int Finish();
  // Before the chunk of one packet of media time mediaMs: the gathered
  // bytes go to the system before a key frame and every 250 ms of media.
  // A failure is answered and the packet is then not to be added.
  int BeforePacket(int64_t mediaMs, bool keyFrame);

  bool IsOpen() const { return m_state != nullptr; }
  // The writer's hands on the segment's frame rate and codec. A rate from 1
  // to 199 is also the last known rate; 200 and above are markers: 200 + the
  // previous rate of a format change, or 200 alone (Finish then takes the
  // last known rate when it cannot measure one).
  void SetFrameRate(int32_t rate);
  void SetCodec(uint32_t codec);
  // Length the file will have when finished now; 0 without a segment.
  uint64_t FinishedLength() const;
  // The segment is close enough to its bound that the next key frame should
  // start a new one.
  bool NearBound() const;
  // The bound of the segments begun from now on (tests use small ones).
  void SetBound(uint32_t bytes) { m_bound = bytes; }

  // For tests and tools: the open segment, or null.
  const AviMuxState* State() const { return m_state; }

  // The frame rate Finish writes for a segment whose state is s: measured as
  // the intervals between its video records (their times in order, within a
  // window of kAviTimeWindow records) over their sum, once that is
  // more than a second, and rounded, an interval above a second (an outage)
  // left out; where the measured rate is within a few per cent of the last
  // rate the records or the writer gave, that rate (a short segment's
  // measurement is off by a frame or so).
  static int32_t FinalRate(const AviMuxState& s);
  // The header's exact rate for that whole rate r: r x 1000 / 1000, or
  // r x 1000 / 1001 (29.97, 23.976, 59.94 ...) where the intervals of the
  // segment (with those of the earlier segments of the same rate when it
  // spans less than 3 s) are within a tenth of a per cent of it and nearer to it than to r; without
  // such a measurement 30 is taken for 29.97, every other rate as it is.
  static AviRate HeaderRate(const AviMuxState& s);
  // The recording time as the zeroed header area holds it until Finish
  // (kAviEarlyTimeSize bytes, at kAviEarlyTimeAt).
  static void BuildEarlyTime(const AviMuxState& s, uint8_t* out);
  // Builds the 2048-byte header area for s, whose data ends at dataEnd with
  // indexBytes of index (hasIndex false: no "idx1" follows). open: the
  // header of a file still being written, which a host killed while it
  // records leaves: the streams and counts so far, no index, and the RIFF
  // and movi sizes 0, which readers take as "to the end of the file".
  static void BuildHeader(const AviMuxState& s, uint32_t dataEnd, uint32_t indexBytes, bool hasIndex,
                          uint8_t* out, bool open = false);

private:
  int MoveIndex();
  int WriteChunk(uint32_t tag, const uint8_t* payload, uint32_t length, bool key);
  // Before the segment's first audio record, of time timeSec.timeMs: the
  // silence that puts it at the first picture's time, or the PCM of the
  // time before that picture to leave out (audioSkipBytes).
  int PlaceAudio(uint32_t timeSec, uint16_t timeMs);
  // Writes the open header again when it no longer declares the streams of
  // the file (its first chunk, its first audio, the recording time) or, with
  // counts, when chunks were written since it counted them.
  void UpdateOpenHeader(bool counts);
  void Free();

  AviMuxState* m_state;
  uint32_t m_bound;
  // The intervals of the finished segments of the latest rate (priorRate).
  uint64_t m_tallyMs;
  uint32_t m_tallyIntervals;
  int32_t m_tallyRate;
};
