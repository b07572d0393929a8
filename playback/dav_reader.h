// The DAV reader: plays back files that are nothing but frame records one
// after another (start code 00 00 01 T, a header of the record's family, the
// payload). Records are found by their start codes alone, so damaged
// stretches are skipped and files cut off by a crash, or still being
// written, are read as far as their whole records go. The frame index is
// built as playback reads (one pass over the file); what needs the whole
// index completes it from where playback stopped, and a seek by time looks
// only as far as its target.
#pragma once

#include <new>

#include "local_file_r.h"

// The scan buffer of one index scan: a window of file bytes, as large as
// the bytes to scan need, up to a fixed largest size.
class CFileIndexBuffer {
public:
  enum { kSize = 5120000 };
  // A window of capacity bytes (at most kSize) from the readers' aligned
  // allocator, not cleared; data is null when memory ran out.
  explicit CFileIndexBuffer(int32_t capacity);
  virtual ~CFileIndexBuffer();
  CFileIndexBuffer(const CFileIndexBuffer&) = delete;
  CFileIndexBuffer& operator=(const CFileIndexBuffer&) = delete;
  // A larger window (at most kSize) holding the unparsed bytes at its front.
  bool Grow(int32_t capacity);

  uint8_t* data;
  int32_t capacity;
  int32_t consumed;  // first byte not yet parsed
  int32_t filled;    // behind the last byte read; data[filled] is kept 0
};

class CZrDavFileR : public IZrLocalFileR {
public:
  CZrDavFileR();
  ~CZrDavFileR() override;

  const char* GetFormat() override { return "dav"; }

  // Each file has its record family detected anew.
  int OpenFile() override;
  // A whole scan of the file, from its start.
  int BuildIndex() override;
  int ClearIndex() override;
  int ProbeFile() override;
  int FindStartCode(const uint8_t* bytes, uint32_t length) override;
  CPacket* ReadFrame() override;
  int FillFrameHead(const uint8_t* head, CPacket* packet) override;
  int FindFrameEnd(int64_t frame, int64_t offset, int64_t firstFrame) override;
  int ReadFileDesc(CZrFileDesc* desc) override;

  enum { FAMILY_NONE = RECORD_FAMILY_NONE, FAMILY_F = RECORD_FAMILY_F, FAMILY_E = RECORD_FAMILY_E };

private:
  // Moves the read position to the next start code of the file's family
  // (detecting the family on the first one) and past its four bytes. False
  // at the end of the data; a tail that may begin a start code stays unread.
  bool SlideToRecord(int64_t* at, uint8_t* type);
  // A record of the file's family that ends at end meets the end of the
  // data or another record's start code. Under the reader lock.
  bool EndMeetsRecord(int64_t end, uint8_t family);
  // A whole record (one that ends where the data or another record does)
  // lies between the record at `at` and the end of the data.
  bool WholeRecordFollows(int64_t at, uint8_t family);

  // The index is built in steps: by the scan (ScanIndex, from where it
  // stopped to the end of the data) and by playback, which indexes each
  // record it delivers where the index ends (NoteDelivered). All under the
  // reader lock.
  void ResetScan();
  // ScanIndex's answer when it stopped where m_scanUntil asked.
  enum { SCAN_STOPPED = 2 };
  int ScanIndex();
  int CompleteIndex();
  static int IndexCompleter(IZrLocalFileR* self);
  bool PartialSeek(const CZrTime* time, ZrSeekChoice* choice);
  static bool PartialSeeker(IZrLocalFileR* self, const CZrTime* time, ZrSeekChoice* choice);
  // A time seek far behind the index so far: the chosen record found by
  // bisection over the file. False when only the whole index can tell.
  bool Bisect(const CZrTime& t, ZrSeekChoice* choice);
  // A record found in the file, away from the index.
  struct FoundRecord {
    int64_t pos;
    ZrRecordHead head;
    CZrTime time;   // its date-time, with milliseconds where it has them
    uint32_t rate;  // frames per second it gives the index
  };
  // A whole record of a scanned type at pos, ending where the data or
  // another record does, whose date (if it has one) names a day and time.
  bool RecordAt(ZrFileWindow& file, int64_t pos, FoundRecord* out);
  // The first such record of one of the types at or behind from, beginning
  // before to.
  enum { PROBE_FOUND, PROBE_NONE, PROBE_UNDECIDED };
  // before to, reading `step` bytes at a time.
  int FindIndexPoint(ZrFileWindow& file, const class ZrTypeSet& types, int64_t from, int64_t to,
                     FoundRecord* out, size_t step);

public:
  // Bytes between the end of the index and the end of the data from which a
  // time seek bisects the file instead of indexing up to its target.
  int64_t m_bisectFrom = 64 << 20;
  // The stretch it walks record by record at the end of the bisection.
  int64_t m_bisectSpan = 2 << 20;
  // Time seeks that the bisection answered (the others went to the index).
  int64_t m_bisectAnswers = 0;

private:
  bool AddToIndex(int64_t at, const ZrRecordHead& h, const uint8_t* head);
  // The closing record and the times and count from the index; sets the
  // indexed flag. INDEX_FAILED without a key record with a rate.
  int FinishIndex();
  void NoteDelivered(int64_t at, const ZrRecordHead& h, const uint8_t* head);

  int64_t m_scanTo = 0;           // bytes below it are indexed
  int64_t m_scanFrames = 0;       // video frames among them
  int64_t m_scanEnd = -1;         // data end the last scan reached; -1 none
  bool m_closingPresent = false;  // the index ends with its closing record
  const CZrTime* m_scanUntil = nullptr;  // the scan stops behind an index record later than this

  int64_t m_recordEnd = -1;   // behind the last record ReadFrame delivered [reader lock]
  int64_t m_resyncAt = -1;    // record whose claim WholeRecordFollows looked at
  int64_t m_resyncFrom = 0;   // where that look goes on on the next turn
};
