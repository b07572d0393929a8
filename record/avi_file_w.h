// The AVI writer: the local segment writer with AVI segment files written by
// the embedded muxer. Compared with the DAV writer it waits for a key frame,
// takes a change of frame rate for a format change, checks the disk before
// every packet, sends audio of codecs 12 and 13 through the audio decoder
// and writes the decoded PCM, and names split segments with ".avi". A
// segment also ends at a key frame once it nears the 2 GiB bound of the
// format.
#pragma once

#include "avi_muxer.h"
#include "local_file_w.h"
#include "packet_list.h"

class CZrAviFileW : public IZrLocalFileW {
public:
  CZrAviFileW();
  // Finishes and announces a segment still open (state 0).
  ~CZrAviFileW() override;

  const char* GetFormat() override { return "avi"; }
  // 0 when the packet's chunk is in the file, or the packet was dropped or
  // skipped by rule (before the first key frame, a kind AVI does not store,
  // audio still in the decoder). The packet stays the caller's.
  int WriteFrame(CPacket*& packet) override;
  // A segment still open is finished and announced (state 0) first.
  int OpenFile(const char* path) override;
  // Finishes the segment (index and header) and announces it; the message
  // carries error, or else the failure to finish. Answers that failure.
  // Decoded audio still queued is dropped.
  int CloseFile(uint32_t state, int32_t error) override;
  // Queues the decoded packet (param1); may run on the codec's thread.
  int OnAudioDecoded(CZrObject* sender, uint32_t id, void* param1, void* param2) override;

protected:
  // Calendar seconds of a packet's local time, as CZrTime::GetTime64 gives
  // them, with the conversion done once an hour of the recording.
  uint32_t Seconds(const CZrTime& t);

  CAVIconv m_muxer;
  float m_frameRate;                 // frame rate of the current format
  CZrMutex m_queueLock;              // guards m_queue
  CZrListP<CPacket>* m_queue;        // decoded audio, oldest first; created on first use
  uint32_t m_hourKey;                // date and hour whose start m_hourStart holds; 0 = none
  int64_t m_hourStart;
};
