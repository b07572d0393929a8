// Description of a stream's media, set up from its packets.
#pragma once

#include "zr_types.h"

class CPacket;

struct ZrVideoDesc {
  bool set;         // the video part has been set up
  uint8_t codec;
  uint16_t width, height;
  float fps;
  int profile, level;  // from the SPS of an H.264/H.265 key frame; 0 when unknown
};

struct ZrAudioDesc {
  bool set;         // the audio part has been set up
  uint8_t codec;
  uint8_t channels;
  uint16_t freq;
  uint8_t bits;
};

class ZRBASE_API CZrMediaDesc {
public:
  // A new, empty description for up to `parts` parts (2: video and audio).
  static CZrMediaDesc* Create(int parts);
  // Frees a description made by Create or Clone; null is ignored.
  static void Destroy(CZrMediaDesc* desc);

  // A video key frame sets up the video part, an audio packet the audio part.
  // 0, or -1 for a null packet or one of another kind.
  int Setup(const CPacket* packet);
  CZrMediaDesc* Clone() const;
  bool HasVideo() const { return video.set; }
  bool HasAudio() const { return audio.set; }

  ZrVideoDesc video;
  ZrAudioDesc audio;

private:
  CZrMediaDesc();
  ~CZrMediaDesc();
};
