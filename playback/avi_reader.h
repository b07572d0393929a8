// The AVI reader: plays back AVI files, those of our own AVI writer (a
// 2048-byte header area, chunks "00dc" and "01wb" from offset 2048, "idx1"
// behind them) and those of other writers that use the same chunk tags. The
// frame index comes from "idx1"; a file without one (a recording whose header
// was never written, or one still being written) is indexed from its chunk
// heads. Every AVI file lies on one time line that starts at 2000-01-01
// 00:00:00 local time: video frame n lies n / frame rate seconds after it.
#pragma once

#include "local_file_r.h"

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
  int ReadFileDesc(CZrFileDesc* desc) override;

  // What the header and the RIFF structure of a file say, and where its
  // bytes come from (defined with the reader).
  struct Layout;
  struct Source;

  uint8_t isH265;       // the video is H.265
  uint8_t isMJPG;       // the video is Motion JPEG
  CZrTime videoClock;   // time of the next video packet                  [reader lock]
  CZrTime audioClock;   // time of the next audio packet                  [reader lock]

protected:
  // Takes what a layout says into the reader's fields. Under the reader lock.
  void ApplyLayout(const Layout& l);

  uint32_t m_videoTag;          // chunk tag of the video stream ("00dc")   [reader lock]
  uint32_t m_audioTag;          // chunk tag of the audio stream ("01wb")   [reader lock]
  int64_t m_moviEnd;            // ReadFrame reads no chunk behind this      [reader lock]
  uint32_t m_audioBytesPerSec;  // true rate of the audio clock              [reader lock]
  uint32_t m_audioChannels;     //                                           [reader lock]
  uint64_t m_audioRemainder;    // audio clock's sub-millisecond rest, in bytes x 1000
  uint8_t m_audioCodec;         // packet codec of the audio stream's format [reader lock]
  uint32_t m_audioSamplesPerChunk;  // AAC: samples of a chunk; 0: by bytes [reader lock]
  int64_t m_chunkAt;            // file offset of the chunk FillFrameHead stamps
};
