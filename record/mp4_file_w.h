// The MP4 writer: records H.264 or H.265 video and G.711 or AAC audio into
// MP4 segment files through the mp4/ layer. A video packet is one access
// unit and one sample (its delimiter left out); the sample entry takes every
// parameter set of the segment's first picture. G.711 and AAC tracks take
// the packets' rate and channels (AAC's from its ADTS header where it has
// one, the headers taken off the samples). 16-bit PCM and G.726 (codecs 12
// and 13) are transcoded to AAC-LC, 8000 Hz mono, with the codec library:
// G.726 is decoded first, PCM of another rate or channel count is converted
// to 8000 Hz mono, and 2048-byte blocks go to the AAC encoder, whose priming
// an edit list hides. Each segment's time line begins with the track that
// begins first; the other is placed where it began.
//
// Segments, limits, naming and announcements are those of the local segment
// writer, with these differences: a recording starts only at a video key
// frame (type 1), a key frame of another video codec starts a new segment
// (another picture size does not), and the next segment's name always comes
// from the file-system library unless the split rule gives one (".mp4").
// The last video and audio sample of a segment are written when it closes.
#pragma once

#include <vector>

#include "local_file_w.h"
#include "mp4v2.h"

struct ZrPcmResampler;

class CZrMP4FileW : public IZrLocalFileW {
public:
  CZrMP4FileW();
  // Closes the decoder and the segment (state 0), which closes the encoder.
  ~CZrMP4FileW() override;

  const char* GetFormat() override { return "mp4"; }

  // 0 when the packet was stored or deliberately dropped (before the first
  // key frame, a video codec that MP4 does not take, audio of an unknown
  // codec). RESULT_NOT_READY when no segment is open, RESULT_INVALID_ARG for
  // a packet whose head claims more than its buffer holds, the disk check's
  // code, RESULT_OPEN_FAILED when a track cannot be created, and -22 / -21
  // when a sample (this packet's or the one it completes) could not be
  // written; RESULT_NO_MEMORY when a sample could not be kept whole.
  int WriteFrame(CPacket*& packet) override;
  int OpenFile(const char* path) override;
  // Writes the segment's last samples (the encoder's tail included),
  // finalises the file and announces it. Answers the first error met while
  // writing the segment's tail or closing the file.
  int CloseFile(uint32_t state, int32_t error) override;
  // Decoded G.726 (param1: a PCM packet) on its way to the encoder.
  int OnAudioDecoded(CZrObject* sender, uint32_t id, void* param1, void* param2) override;

  virtual int OpenAudioEncoder();
  // Hands the encoder the PCM still waiting, flushes it and writes what
  // comes out into the open segment.
  virtual int CloseAudioEncoder();
  // Queues one encoded packet (id MSG_CODEC_OUTPUT, param1 the packet).
  virtual int OnAudioEncoded(CZrObject* sender, uint32_t id, void* param1, void* param2);

protected:
  class PacketQueue;

  // The NAL units of one H.264 or H.265 access unit.
  int ProcessNalUnits(CPacket* p, bool h265);
  // Keeps the parameter sets of a sample for later segments and, while the
  // segment has no video track, makes it from them (or from the latest
  // ones seen when the sample holds none).
  int NoteParameterSets(CPacket* p, bool h265, const uint8_t* sample, uint32_t size,
                        bool mayHoldSets);
  // A picture of the segment not yet written. The newest may still take NAL
  // units; the others wait until their decode times are known.
  struct Picture {
    uint8_t* data;       // malloc'd, cap bytes
    uint32_t size, cap;
    uint8_t sync;
    uint64_t timeStamp;  // ms: the packet's stamp, the picture's presentation time
    float fps;           // rate of the packet that began it
  };
  // Pictures held back, so that stamps that come out of order (pictures
  // sent before those they are shown after) can be put in order: the decode
  // time of each picture is the lowest stamp not yet given out, and its
  // presentation time its own stamp.
  enum { kHeldPictures = 4 };

  // The picture taking NAL units; null when none.
  Picture* Building();
  // A new picture with room for size bytes (its size left 0); null when the
  // buffer cannot be had.
  Picture* StartVideoSample(CPacket* p, uint64_t size);
  // Ends the picture being built; writes the oldest when more wait than are held.
  int CompletePicture();
  // Writes the oldest waiting picture. Without another waiting, its
  // duration runs to the stamp next (haveNext), else it lasts as long as the
  // picture before (one frame at its rate without one).
  int WriteOldestPicture(bool haveNext, uint64_t next);
  // Ends the picture being built and writes every waiting picture.
  int FlushPictures(bool haveNext, uint64_t next);
  int WriteAudioDirect(CPacket* p);
  // The track of p's codec at its rate and channels; encoded: AAC of our
  // encoder (8000 Hz mono, one frame of priming).
  int AddAudioTrack(CPacket* p, bool encoded);
  // The stamp of the segment's first audio, once.
  void NoteAudioStart(CPacket* p);
  // Where each track's presentation begins (edit lists), before the close.
  void SetPresentation();
  // PCM (codec 9) or G.726 (12, 13) towards the encoder, then the encoded
  // packets into the file.
  int WriteAudioTranscoded(CPacket* p);
  // PCM in any rate and channel count into the block cutter.
  void FeedPcm(const uint8_t* data, uint32_t size, uint8_t channels, uint16_t freq);
  // Every whole 2048-byte block of the PCM buffer to the encoder.
  void CutPcmBlocks();
  // What the converter and the PCM buffer still hold, as a last short block.
  void FlushPcm();
  // Every packet of the encoded queue into the file (dropped without one).
  int DrainEncoded();
  int WriteEncoded(CPacket* packet);
  // The pending audio packet with duration (track ticks).
  int WriteAudioSample(CPacket* pending, uint64_t duration);
  // The segment's last samples: video with the duration of the one before
  // (one frame at the stream's rate without one), audio with its own length.
  int WriteSegmentTail();
  // "&sync=1" in the writer's URL: each fragment is flushed to the disk.
  bool SyncRequested() const;
  // -22 / -21 from the layer when the file failed, else RESULT_NO_MEMORY.
  int SampleFailure() const;
  void ReleasePending();
  void ClearQueue();

  MP4FileHandle m_mp4;          // the open segment; null when none
  MP4TrackId m_videoTrack;      // 0 = no video track yet
  MP4TrackId m_audioTrack;      // 0 = no audio track yet
  uint32_t m_timeScale;         // movie and video track ticks per second
  int32_t m_audioTimeScale;     // audio track ticks per second
  int64_t m_audioSampleDuration;  // fixed duration of the audio track's samples
  int32_t m_audioByteRate;      // bytes per second of G.711
  uint8_t m_audioCodec;         // codec of the audio track (4, 5 or 8); 0 = none
  uint32_t m_audioPriming;      // audio track ticks of encoder priming
  CPacket* m_pendingAudio;      // one reference held; waits for its duration

  Picture m_pics[kHeldPictures + 1];  // ring in decode order
  uint32_t m_picFirst;          // the oldest
  uint32_t m_picCount;          // waiting pictures, the one being built included
  bool m_building;              // the newest picture still takes NAL units
  uint64_t m_stamps[kHeldPictures + 1];  // stamps of the complete waiting pictures, ascending
  uint32_t m_stampCount;
  uint64_t m_lastDecodeStamp;   // decode time (ms) given to the last picture written
  bool m_haveDecodeStamp;
  bool m_videoStarted;          // a picture of this segment was begun
  uint64_t m_lastVideoDuration; // ticks of the last video sample written; 0 = none
  uint64_t m_videoStartStamp;   // stamp (ms) of the segment's first picture
  uint64_t m_audioStartStamp;   // stamp (ms) of the segment's first audio
  int64_t m_startMs;            // m_startTime in UTC ms, taken with it (0: none)
  bool m_haveAudioStart;
  bool m_videoWritten;          // a video sample of this segment was written
  uint64_t m_videoMediaStart;   // video ticks decoded before the first picture shown

  CZrString m_pcm;              // 8000 Hz mono PCM waiting to fill a block
  CPacket* m_encoded;           // encoded packet being written by this call
  CZrMutex m_queueLock;         // guards m_queue
  PacketQueue* m_queue;         // encoder output; created on first use
  CZrString m_held;             // NAL units of packets without a picture, each 4-byte length + NAL
  std::vector<uint32_t> m_nals; // offset and length of each NAL unit of the packet being taken
  CZrString m_lastSets;         // parameter sets of the latest sample that had any, the same way
  IZrAudioCodec* m_encoder;

  // Conversion of PCM that is not 8000 Hz mono.
  ZrPcmResampler* m_swr;        // null when none is running
  uint8_t m_swrChannels;        // input format of m_swr
  uint16_t m_swrRate;
  uint8_t m_pcmCarry[512];      // bytes of an incomplete input sample frame
  uint32_t m_pcmCarrySize;
};
