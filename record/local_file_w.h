// The local segment writer: records a stream of packets into a chain of
// local segment files, cut by size, by duration or when the video format
// changes, and announces each closed segment with MSG_FILE_CLOSED. It is the
// DAV writer itself (each packet's whole record is appended as it comes);
// the AVI and MP4 writers derive from it and bring their own WriteFrame,
// OpenFile, CloseFile and OnAudioDecoded.
#pragma once

#include <cstdio>

#include "zr_output_file.h"
#include "zr_interface.h"
#include "zr_result.h"

class IZrAudioCodec;

class IZrLocalFileW : public IZrStreamFileW {
public:
  IZrLocalFileW();
  // Closes the audio decoder and announces a still-open segment (state 0).
  ~IZrLocalFileW() override;

  // Destroys the object when the count reaches zero.
  uint32_t Release() override;

  // Opens the first segment: the trimmed path itself. A segment still open
  // is closed and announced (state 0) first. Limits: MiB and seconds, 0 for
  // none. Naming mode 0: the file-system library names the next segment;
  // 1: no name of its own (only the split rule gives one); 2: NextName.
  int Open(const char* path, uint32_t sizeLimitMiB, uint32_t timeLimitS,
           uint32_t namingMode) override;
  // Drops packets until a video key frame or a JPEG picture; such a packet
  // may end the segment and is then the first of the next one. 0 means the
  // record is in the file when the call returns.
  int WriteFrame(CPacket*& packet) override;
  // Closes the last segment. Answers its own failure, else the first failure
  // to finish an earlier segment of the chain (a rotation cannot report it).
  int Close() override;
  // Split naming: the stored path without its last four characters (the
  // place of a ".dav"-style extension, whatever they are), "_" and a counter
  // that runs on across Close and Open.
  int SetSplit(uint8_t split) override;

  virtual int OpenFile(const char* path);
  // Closes the open segment and announces it with state and error; 0 and no
  // announcement when none is open. Answers a failure of the close itself
  // (failed appends were answered by their WriteFrame). A segment that never
  // received a record because every write failed (a full disk) is removed
  // and not announced.
  virtual int CloseFile(uint32_t state, int32_t error);
  // The name after current for naming mode 2: "cam_1.dav" gives "cam_2.dav"
  // (the number is the writer's counter, not the name's).
  virtual int NextName(const char* current, CZrString& next);
  virtual int DecodeAudio(CPacket* packet);
  virtual int OpenAudioDecoder();
  virtual int CloseAudioDecoder();
  // Decoded audio (param1: the packet). Not used by the DAV writer.
  virtual int OnAudioDecoded(CZrObject* sender, uint32_t id, void* param1, void* param2);

protected:
  // Why a packet that may start a segment starts one.
  enum RotateReason {
    ROTATE_NONE = 0,  // the packet goes into the open segment
    ROTATE_FORMAT,    // the video format changed since the segment began
    ROTATE_SIZE,      // the size limit is reached
    ROTATE_TIME,      // the time limit is reached
  };

  // The one split decision of every segment writer, for a packet that may
  // start a segment. Always runs the limit test, which keeps the duration
  // reference, and takes (clears) a pending format change.
  RotateReason NeedNewSegment(const CPacket& key);
  // What the times of a packet say about the open segment.
  enum GapVerdict {
    GAP_NONE = 0,  // the packet goes on as usual
    GAP_DROP,      // after a gap, before the key frame that starts the next
                   // segment: the packet is dropped (answered 0)
    GAP_ROTATE,    // a key frame after a gap: it starts the next segment,
                   // and the open one closes with ZR_CLOSED_GAP
  };
  // Asked for every packet of an open segment once it has its first key
  // frame, before the rotation test. A gap is a packet more than a few
  // seconds (and many frame intervals) later than its stream's last one, or
  // more than a second earlier than its stream's latest (a clock stepped
  // back); with localTimes also a record date-time more than a second
  // earlier than the latest (the DAV writer's records carry local
  // date-times, which go back at the end of daylight saving time). No
  // segment so holds a frozen picture, a stretched rate or times that go
  // back.
  GapVerdict CheckGap(const CPacket& p, bool mayStart, bool localTimes);
  // Forgets the times seen (a new chain of segments).
  void ForgetTimes();
  // The limit test alone: size first; the duration only without a size limit.
  RotateReason LimitReached(uint64_t timeStamp);
  // Notes a video packet's format; a difference sets the format-changed flag.
  void NoteVideoFormat(uint16_t width, uint16_t height, uint8_t codec);
  // Closes the segment (state 2), derives the next name (by namingMode, or
  // the stored naming mode when negative; with the split flag the split rule
  // and the writer's splitExt: ".dav", ".avi", ".mp4") and opens it with the
  // virtual OpenFile. A failure to finish the old segment is kept (the first
  // one) and answered by Close.
  // closeState is the state the closing segment is announced with;
  // firstStampMs the stamp of the packet that will open the next segment,
  // which times its name in naming mode 0 (0: the time now).
  int RotateSegment(const char* splitExt, int namingMode = -1, uint32_t closeState = ZR_CLOSED_NEXT,
                    uint64_t firstStampMs = 0);
  // Keeps the first error of finishing a segment; answered by Close.
  void NoteFinishError(int r) {
    if (r != RESULT_OK && m_finishError == RESULT_OK) m_finishError = r;
  }
  // The next segment's name into next, as RotateSegment derives it.
  void NextSegmentName(const char* splitExt, int namingMode, CZrString& next, uint64_t firstStampMs = 0);

  // For OpenFile of every format: the disk check and the folder creation,
  // whose codes are passed on unchanged.
  static int PrepareFile(const char* path);
  // For OpenFile of every format once its file is open: takes name (a
  // CZrString::Clone copy) as the segment's name, resets the counters and
  // stamps the start time.
  void SegmentOpened(char* name);
  // MSG_FILE_CLOSED for the stored file name and start time.
  void AnnounceClosed(uint32_t state, int32_t error);

  char* m_fileName;           // name of the segment now (or last) open; free()
  FILE* m_file;               // the open segment; null when none
  uint64_t m_bytesWritten;    // payload bytes of the current segment
  uint32_t m_sizeLimit;       // MiB; 0 = none
  uint32_t m_timeLimit;       // seconds; 0 = none
  uint64_t m_firstTimeStamp;  // ms; duration reference of the segment, 0 = not set
  uint16_t m_width;           // current video format
  uint16_t m_height;
  uint8_t m_codec;
  uint8_t m_formatChanged;
  uint32_t m_namingMode;
  int32_t m_nameIndex;        // counter of NextName; 1 after Open
  CZrTime m_startTime;        // wall-clock time the current segment was opened
  IZrAudioCodec* m_audioCodec;
  uint8_t m_split;
  int32_t m_splitIndex;       // counter of the split rule; never reset by Open
  CZrString m_path;           // the trimmed path given to Open
  ZrOutputFile m_out;         // the DAV segment's output; m_file is its stream
  int32_t m_finishError;      // first failure to finish a segment since Open; Close answers it

  // The times of the packets seen, for CheckGap; per stream (0 video, 1 audio).
  struct StreamTimes {
    bool known = false;
    int64_t latest = 0;    // ms, the latest stamp
    int64_t interval = 0;  // ms, the last step forward
  };
  StreamTimes m_times[2];
  bool m_localKnown = false;
  int64_t m_localLatest = 0;  // ms of the latest record date-time, on a civil count
  bool m_gapPending = false;  // a gap was met: the next key frame starts a segment
};
