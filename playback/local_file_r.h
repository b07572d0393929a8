// The local file reader: the framework of the file readers. It takes the
// file name and a time window from the source URL, reads bytes from a file
// that may still be growing, runs the playback thread that delivers packets
// to the subscribers (MSG_STREAM_FRAME, MSG_STREAM_END), and keeps the state
// that the positioning operations work on. Format readers derive from it and
// bring BuildIndex, ReadFrame, ReadFileDesc and a few more.
#pragma once

#include <atomic>
#include <cstdio>

#include "file_window.h"
#include "zr_frame_record.h"
#include "zr_fs.h"
#include "zr_interface.h"
#include "zr_list.h"
#include "zr_thread.h"

// What a format's own time seek found without the whole index: either how
// many index records already decide it, or the record itself.
struct ZrSeekChoice {
  int count = 0;           // > 0: decide over the first count index records
  bool located = false;    // else: the chosen record, found in the file
  int64_t offset = 0;
  uint32_t type = 0;
  CZrTime time;
  int64_t keyOffset = 0;   // the key record before it, for records played after one
  bool none = false;       // located: the seek moves nothing (the target is the end time)
  CZrTime target;          // located: the target as the whole index takes it
};

// One entry of the frame index. A record covers the frames and times up to
// those of the next record.
struct ZrIndexRecord {
  int64_t offset;    // file offset of the record (DAV) or chunk (AVI) of the frame
  uint32_t size;     // bytes of that whole record
  int64_t frame;     // video frames before this one in the file
  uint32_t rate;     // frames per second given by the record (DAV)
  ZRTIME time;       // date-time of the frame
  uint32_t type;     // record type byte (DAV)
  uint16_t millisecond = 0;  // of the date-time, where the record carries it (DAV family E)

  // The record's date-time with its milliseconds.
  CZrTime Time() const { return CZrTime(time, millisecond); }
};

// The frame index: owns its records, in file order.
class CZrFrameIndex : public CZrList {
public:
  CZrFrameIndex() : CZrList(10) {}
  ~CZrFrameIndex() override { RemoveAll(); }
  void DestroyItem(void** slot) override { delete static_cast<ZrIndexRecord*>(*slot); }
  ZrIndexRecord* At(int i) const { return static_cast<ZrIndexRecord*>(GetAt(i)); }
  // False when memory ran out (the record is then freed).
  bool Append(const ZrIndexRecord& r);
};

// Seconds from b to a (local time, as the C runtime's mktime sees the packed
// fields), or 0 when a is not at least one second after b.
int32_t PackedTimeDiff(ZRTIME a, ZRTIME b);
// The packed time `seconds` later than t, in local time; t itself when the
// result cannot be formed.
ZRTIME PackedTimeAddSeconds(ZRTIME t, int64_t seconds);

// Why bytes of a file were skipped as damage (counted per opening).
enum ZrDamageReason {
  ZR_DAMAGE_UNRECOGNISED = 0,  // no start code of the file's family
  ZR_DAMAGE_LENGTH = 1,        // a start code whose length field no reader takes
  ZR_DAMAGE_OVERFLOW = 2,      // more unparsed bytes than the index window holds
  ZR_DAMAGE_DATE = 3,          // a whole record whose date names no day or time
  ZR_DAMAGE_REASONS = 4,
};
// Which pass skipped them: playback (ReadFrame) or the index scan.
enum ZrDamagePass { ZR_PASS_READ = 0, ZR_PASS_INDEX = 1, ZR_PASSES = 2 };

class IZrLocalFileR : public IZrStream, public CZrThread {
public:
  // Values of the record-family field: the DAV families are those of the
  // record table; the container readers set their own at construction.
  enum : uint32_t {
    RECORD_FAMILY_NONE = ZR_RECORD_FAMILY_NONE,
    RECORD_FAMILY_F = ZR_RECORD_FAMILY_F,
    RECORD_FAMILY_E = ZR_RECORD_FAMILY_E,
    RECORD_FAMILY_AVI = 3,
    RECORD_FAMILY_MP4 = 4,
  };
  // BuildIndex's answer for an index that could not be made (no key record,
  // an abort, a failed positioning). The playback thread only tells 0 from
  // the rest; the value is positive so that it is never taken for one of the
  // module's result codes, which are all negative.
  static constexpr int INDEX_FAILED = 1;
  // The index position of a seek that chose its record before the index
  // reached it (see m_seekOffset).
  static constexpr int32_t INDEX_POS_BY_OFFSET = -2;

  IZrLocalFileR();
  // Frees the record-header buffer and the last key frame. It does not stop
  // the thread: the last Release does (it closes a reader the host left
  // open), before anything is destroyed.
  ~IZrLocalFileR() override;

  uint32_t Release() override;
  const char* GetName() override { return "IZrStreamFileR"; }

  // Parses the URL ("&filename=", "&from=", "&len="), opens the file and
  // starts the playback thread. RESULT_FAIL when the reader is already open.
  int Open(const CZrUrl* url) override;
  // Stops the thread (a running index scan gives up within one chunk),
  // closes the file and resets. The subscribers and the paused state stay.
  int Close() override;
  int GetMediaDesc(CZrMediaDesc** out) override;
  int GetKeyFrame(CPacket** out) override;
  int Pause() override;
  int Resume() override;
  // -1 plays backward over the index's key frames; any other value forward.
  int SetDirection(int32_t direction) override;
  uint32_t Seek(const CZrTime* time) override;
  bool IsPaused() override;
  int GetFrameCount(int64_t* out) override;
  int SeekFrame(uint32_t frame) override;
  int SeekRatio(float ratio) override;
  bool IsIndexed() override;
  int LocateFrame(uint32_t frame) override;
  int ReadLocatedFrame(CPacket** out) override;
  int ReadNextFrame(CPacket** out) override;

  // Operations of the framework, in the order of its table.
  // Opens the described file, lets the format reader fill the description
  // and closes again; no thread is started and no index is built.
  virtual int GetFileDesc(CZrFileDesc* desc);
  // Up to size bytes at the read position, never beyond the data end, which
  // moves on once the file has grown by more than 16 bytes beyond it. 0 at
  // the data end, -1 when the file cannot be positioned or read.
  virtual int64_t ReadData(void* buffer, int64_t size);
  virtual int OnForwardPlay();
  virtual int OpenFile();
  virtual int CloseFile();
  virtual int BuildIndex();
  virtual int ProbeFile();
  virtual int FindStartCode(const uint8_t* bytes, uint32_t length);
  virtual int ClearIndex();
  // The record at the read position as a new packet whose one reference
  // passes to the caller; null when there is none. Runs under the reader lock.
  virtual CPacket* ReadFrame() = 0;
  virtual int FillFrameHead(const uint8_t* head, CPacket* packet);
  virtual int FindFrameEnd(int64_t frame, int64_t offset, int64_t firstFrame);
  virtual int SeekFrameIndex(int64_t frame, int64_t* keyFrame);
  virtual int Reserved20();
  virtual int ParseUrl(const char* text);
  virtual int ReadFileDesc(CZrFileDesc* desc);

protected:
  // The playback loop.
  void OnThreadRun() override;

  // Empties everything that belongs to one opening (see the field notes).
  void Reset();
  // After a move (a seek, a change of direction, a resume): the playback
  // thread's wait at the end of the data ends at once, so that the new
  // position is read without waiting out the idle time.
  void WakePlayback();
  // Moves the data end to the file's length once the file has grown by more
  // than 16 bytes beyond it. Under the reader lock.
  void FollowGrowth();
  // True when the data end lies at or behind end, moving it to the file's
  // length when the file now holds those bytes (a known record is taken
  // whole, however little the file grew). Under the reader lock.
  bool EnsureData(int64_t end);
  // Drops ReadData's read-ahead, so that the next read asks the file again
  // (for the tail of a file still being written).
  void ForgetBuffered();
  // ReadData until size bytes came or it gives no more; the bytes read.
  int64_t ReadFully(void* buffer, int64_t size);
  // Positions the reader's own file for a direct read (not through
  // ReadData); the cached stream position is forgotten.
  bool SeekOwnFile(int64_t offset);
  // Reads the reader's own file at offset into buf; the bytes read.
  size_t ReadOwnFileAt(int64_t offset, void* buf, size_t size);
  // The index record that SeekFrameIndex would choose for frame, without
  // moving anything; -1 when none. Under the reader lock.
  int FindIndexRecordOfFrame(int64_t frame) const;
  // The choice of Seek over the first count index records; complete: the
  // index is whole, and a target after the end time moves to it. Under the
  // reader lock.
  uint32_t SeekOverIndex(const CZrTime* time, int count, bool complete);
  // The index position of a seek that chose a record by its offset, once
  // backward play needs it (completing the index). Under the reader lock.
  void ResolveIndexPos();
  // A window over the reader's own file for walks and look-ups away from the
  // read position (probe, description, frame end, a container's index at
  // the end of the file). Its reads go through ReadOwnFileAt, so it is used
  // under the reader lock and for no longer than the file is open.
  ZrFileWindow OwnFileWindow(size_t capacity);
  // Completes the index when the format builds it as it plays (see
  // m_indexCompleter); nothing for the others. Under the reader lock.
  void EnsureIndex() {
    if (m_indexCompleter && m_file && !m_closing) m_indexCompleter(this);
  }
  // Counts bytes skipped as damage; tests read the counts.
  void NoteDamage(ZrDamagePass pass, ZrDamageReason reason, int64_t bytes) {
    m_damage[pass][reason].fetch_add(bytes, std::memory_order_relaxed);
  }
  int64_t DamageBytes(ZrDamagePass pass, ZrDamageReason reason) const {
    return m_damage[pass][reason].load(std::memory_order_relaxed);
  }

  CZrString m_fileName;      // from "&filename="
  FILE* m_file;              // the open file; null when none          [reader lock]
  int64_t m_dataEnd;         // ReadData reads below this offset         [reader lock]
  int64_t m_readPos;         // offset of the next byte ReadData reads   [reader lock]
  int64_t m_pendingPos;      // 0 = none; taken after the next delivery  [reader lock]
  int64_t m_frameCount;      // probe estimate, then the index's count   [reader lock]
  ZRTIME m_startTime;        // first frame                              [reader lock]
  ZRTIME m_endTime;          // end of the file                          [reader lock]
  int64_t m_startOffset;     // where frame data begins
  uint8_t* m_buffer;         // record-header buffer of the format reader; free()
  uint8_t m_indexPending;    // the thread has still to run BuildIndex   [reader lock]
  uint8_t m_indexed;         // BuildIndex succeeded                     [reader lock]
  std::atomic<uint8_t> m_abort;  // set by Close; a long BuildIndex gives up
  // Filled by BuildIndex on the thread before m_indexed is set; read only
  // once it is set, and emptied only under the reader lock.
  CZrFrameIndex m_index;
  uint32_t m_recordFamily;   // DAV: 0 not yet detected, 1 F, 2 E; AVI: 3 [reader lock]
  uint32_t m_headerSize;     // DAV: header of the record being read      [reader lock]
  uint32_t m_payloadLength;  // DAV: payload of the record being read     [reader lock]
  int64_t m_readBound;       // ReadLocatedFrame reads below this         [reader lock]
  CZrMutex m_readerLock;     // guards reading and positioning
  uint32_t m_videoWidth;     // defaults for formats that do not carry them
  uint32_t m_videoHeight;
  uint32_t m_frameRate;
  uint32_t m_audioSampleRate;
  uint32_t m_audioBits;
  CZrTime m_pendingSeek;     // a Seek target that came before the index [reader lock]
  CZrMediaDesc* m_mediaDesc; // from the first key frame and audio frame [reader lock]
  CPacket* m_lastKey;        // latest key frame read by the thread      [reader lock]
  uint8_t m_afterSeek;       // readers that stamp times re-base on it   [reader lock]
  ZRTIME m_seekTime;         // time of the record Seek chose            [reader lock]
  CZrTime m_windowStart;     // "&from="; empty when none
  CZrTime m_windowEnd;       // start + "&len=" + 1 s; empty when none
  uint8_t m_backward;        // backward key-frame play                  [reader lock]
  int32_t m_indexPos;        // record backward play steps back from; -1 [reader lock]
  uint8_t m_startReached;    // backward play reached the first record   [reader lock]

  // Beyond the fields above, kept by the framework alone.
  uint8_t m_opened;          // Open succeeded and Close has not ended   [reader lock]
  uint8_t m_closing;         // a Close is waiting for the thread        [reader lock]
  uint32_t m_seekSerial;     // counts Seeks, so that a pending position is only
                             // taken after a frame read behind its Seek [reader lock]
  std::atomic<bool> m_wakePosted;  // a wake message waits in the thread's queue
  int64_t m_filePos;         // the stream's own position; -1 unknown    [reader lock]
  // ReadData's read-ahead: file bytes from m_ioStart, m_ioLength of them.
  uint8_t* m_ioBuffer;       //                                           [reader lock]
  int64_t m_ioStart;
  int64_t m_ioLength;
  // Set by a format reader that indexes while it plays instead of before:
  // completes the index to the end of the data (0, or a failure). The
  // playback thread then builds no index first, and the operations that
  // need the whole index call it.
  int (*m_indexCompleter)(IZrLocalFileR* self) = nullptr;
  // Set by the same readers: true, with the number of index records to look
  // at, when the index built so far already holds the record that a seek to
  // the time chooses in the whole index (it may index further to find out);
  // false when only the whole index can tell.
  bool (*m_partialSeeker)(IZrLocalFileR* self, const CZrTime* time, ZrSeekChoice* choice) = nullptr;
  // With m_indexPos at INDEX_POS_BY_OFFSET, the record a seek chose by its
  // offset, before the index reached it; resolved when backward play needs
  // its place in the index.                                              [reader lock]
  int64_t m_seekOffset = -1;
  // Every read of file data into memory goes through ReadInto, which shows
  // it to the watch when one is set (tests look at where bulk reads land):
  // block is the start of the reader's buffer being filled, or null for a
  // read straight into a packet.
  using ReadWatch = void (*)(void* ctx, const void* block, const void* dst, size_t size);
  ReadWatch m_readWatch = nullptr;
  void* m_readWatchCtx = nullptr;
  size_t ReadInto(FILE* f, const void* block, void* dst, size_t size) {
    if (m_readWatch) m_readWatch(m_readWatchCtx, block, dst, size);
    return fread(dst, 1, size, f);
  }
  // Bytes skipped as damage in this opening, by pass and reason.
  std::atomic<int64_t> m_damage[ZR_PASSES][ZR_DAMAGE_REASONS];
};
