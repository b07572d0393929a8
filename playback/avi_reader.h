// The AVI reader: plays back AVI files, those of our own AVI writer (a
// 2048-byte header area, chunks "00dc" and "01wb" from offset 2048, "idx1"
// behind them) and those of other writers that use the same chunk tags,
// OpenDML files beyond the first gigabyte included (their "AVIX" parts). The
// frame index comes from "idx1", or from the standard index chunks of a file
// with further parts; a file without one (a recording whose header was never
// written, or one still being written) is indexed from its chunk heads.
//
// Every AVI file lies on one time line that starts at 2000-01-01 00:00:00
// local time, or, with "&clock=recorded" in the URL, at the recording time
// the file states (IDIT/ICRD): video frame n lies n x scale / rate seconds
// of the video stream's header after it (the main header's microseconds per
// frame without one), rounded to the millisecond, and audio at the samples
// before it. Seeks give the packets the times of linear play.
#pragma once

#include <utility>
#include <vector>

#include "local_file_r.h"
#include "zr_time.h"

class CZrAVIFileR : public IZrLocalFileR {
public:
  CZrAVIFileR();
  ~CZrAVIFileR() override;

  const char* GetFormat() override { return "avi"; }

  // Every file is looked at afresh: codec flags, clocks and the layout of
  // the previous file are forgotten.
  int OpenFile() override;
  int BuildIndex() override;
  CPacket* ReadFrame() override;
  int FillFrameHead(const uint8_t* head, CPacket* packet) override;
  // A time at or after the last key frame (the reader's end time) moves to
  // that key frame; earlier times seek as the framework does.
  uint32_t Seek(const CZrTime* time) override;
  // A frame behind the last key frame is held by that key frame's record.
  int SeekFrameIndex(int64_t frame, int64_t* keyFrame) override;
  // The end comes from the headers and the last index entries, without
  // reading the whole index; recordedAtMs from the header's recording time.
  int ReadFileDesc(CZrFileDesc* desc) override;
  // Takes "&clock=recorded" (anywhere in the URL) besides the framework's keys.
  int ParseUrl(const char* text) override;

  // What the header and the RIFF structure of a file say, and where its
  // bytes come from (defined with the reader).
  struct Layout;
  struct Source;

  uint8_t isH265;       // the video is H.265
  uint8_t isMJPG;       // the video is Motion JPEG
  CZrTime videoClock;   // time of the latest video packet                [reader lock]
  CZrTime audioClock;   // time of the latest audio packet                [reader lock]

protected:
  // Takes what a layout says into the reader's fields. Under the reader lock.
  void ApplyLayout(const Layout& l);
  // Milliseconds from the line's start of video frame n, and of the audio
  // before `units` (bytes or chunks).
  int64_t FrameMs(int64_t n) const;
  int64_t AudioMs(uint64_t units) const;
  // The index record at a chunk offset; -1 when none. Under the reader lock.
  int RecordAt(int64_t chunk) const;
  // Where the movi data goes on from `at` (the next part's first chunk when
  // `at` lies behind a part), with the end of that part in *end; false
  // behind the last part. Under the reader lock.
  bool InMovi(int64_t* at, int64_t* end) const;

  uint32_t m_videoTag;          // chunk tag of the video stream ("00dc")   [reader lock]
  uint32_t m_audioTag;          // chunk tag of the audio stream ("01wb")   [reader lock]
  std::vector<std::pair<int64_t, int64_t>> m_movi;  // movi data of each part [reader lock]
  uint32_t m_frameScale;        // video frame n at n x scale / rate s       [reader lock]
  uint32_t m_frameTicks;
  float m_fps;                  // rate / scale, for the packets
  uint32_t m_audioChannels;     //                                           [reader lock]
  uint8_t m_audioCodec;         // packet codec of the audio stream's format [reader lock]
  bool m_audioPlayed;           // false: the audio chunks are skipped       [reader lock]
  bool m_audioSkipSaid;         // the skip was reported once
  uint16_t m_audioFormatTag;
  bool m_audioByChunk;          // audio units are chunks, else bytes        [reader lock]
  uint32_t m_audioUnitScale;    // audio units x scale / rate are seconds    [reader lock]
  uint32_t m_audioUnitRate;
  int64_t m_nextFrame;          // frame number of the next video chunk     [reader lock]
  uint64_t m_audioUnits;        // audio units before the next audio chunk  [reader lock]
  // Audio units before each index record, beside the framework's index.
  std::vector<uint64_t> m_recordAudio;  //                                   [reader lock]
  bool m_keysFromIndex;         // the file's index flags its key frames      [reader lock]
  int64_t m_recordedAtMs;       // the file's recording time; 0 unknown      [reader lock]
  bool m_recordedClock;         // "&clock=recorded": the line starts there
  int64_t m_lineMs;             // the line's start, ms since 1970           [reader lock]
  // Packet times as local date-times, a conversion per second of each clock.
  CZrTimeLine m_videoLine;      //                                           [reader lock]
  CZrTimeLine m_audioLine;      //                                           [reader lock]
  int64_t m_chunkAt;            // file offset of the chunk FillFrameHead stamps
  bool m_videoOther;            // a video codec no packet codec carries       [reader lock]
  bool m_videoOtherSaid;        // that was reported once
  uint32_t m_videoOtherFourCC;
  // Video frames of length-prefixed units (an avcC or hvcC in the format):
  // the prefix length, 0 for Annex-B frames, and the parameter sets that a
  // key frame without its own gets in front.                               [reader lock]
  uint32_t m_unitLength;
  std::vector<uint8_t> m_parameterSets;
  // The frame at `at` (size bytes in *packet) in Annex-B form; *packet and
  // *size change where it was length-prefixed. Under the reader lock.
  void FrameToAnnexB(int64_t at, CPacket** packet, uint32_t* size);
  // An audio packet of 8-bit PCM as 16-bit PCM (the packet it gives).
  CPacket* WidenPcm8(CPacket* packet);
};
