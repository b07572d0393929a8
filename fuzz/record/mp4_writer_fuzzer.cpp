// Arbitrary packets into the MP4 writer: video of both codecs cut into NAL
// units however the bytes fall (parameter sets, slices, SEI, start codes of
// both lengths), audio of every codec the writer takes, sizes, stamps that
// jump and go back, picture sizes and codecs that change (segments by time
// and by codec). Every answer must be a result code, every file must be
// finished, and each written file is read back sample by sample.
//
// Input: a script of packets, each
//   byte 0: kind (low 4 bits: 0 H.264 key, 1 H.264, 2 H.265 key, 3 H.265,
//           4 A-law, 5 mu-law, 6 AAC, 7 PCM, 8 G.726-32, 9 G.726-16,
//           10 JPEG picture, 11 a head that claims more than it holds;
//           bit 4: start the payload with a start code; bit 5: another picture size)
//   bytes 1-2: milliseconds since the packet before (big-endian, signed)
//   byte 3: payload length / 4 (at most 1020 bytes, fewer at the input's end)
//   then the payload bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mp4_file_w.h"
#include "zr_msg.h"
#include "zr_print.h"

namespace {

const std::string& Folder() {
  static std::string dir;
  if (dir.empty()) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir = std::string(base) + "/zr_mp4w_fuzz_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    atexit([] { rmdir(Folder().c_str()); });
  }
  return dir;
}

// Keeps the names of the closed segments.
class Closed : public CZrObject {
public:
  int On(CZrObject*, uint32_t id, void* param1, void*) {
    if (id == MSG_FILE_CLOSED && param1) {
      const char* n = static_cast<const char*>(static_cast<CZrMsg*>(param1)->m_param1);
      if (n) names.push_back(n);
    }
    return 0;
  }
  std::vector<std::string> names;
};

void ReadBack(const std::string& name) {
  MP4FileHandle h = MP4Read(name.c_str());
  if (!h) return;
  uint32_t tracks = MP4GetNumberOfTracks(h, nullptr, 0);
  for (uint16_t i = 0; i < tracks; ++i) {
    MP4TrackId t = MP4FindTrackId(h, i, nullptr, 0);
    MP4SampleId n = MP4GetTrackNumberOfSamples(h, t);
    for (MP4SampleId s = 1; s <= n && s <= 512; ++s) {
      uint8_t* bytes = nullptr;
      uint32_t size = 0;
      MP4Timestamp start;
      MP4Duration dur, off;
      bool sync;
      if (MP4ReadSample(h, t, s, &bytes, &size, &start, &dur, &off, &sync)) MP4Free(bytes);
    }
    MP4GetSampleIdFromTime(h, t, 1000, true);
  }
  char* info = MP4Info(h, MP4_INVALID_TRACK_ID);
  MP4Free(info);
  MP4Close(h, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kCodec[] = {ZR_CODEC_H264, ZR_CODEC_H264, ZR_CODEC_H265, ZR_CODEC_H265,
                                   ZR_CODEC_G711A, ZR_CODEC_G711U, ZR_CODEC_AAC, ZR_CODEC_PCM16,
                                   ZR_CODEC_G726_32K, ZR_CODEC_G726_16K, ZR_CODEC_JPEG, ZR_CODEC_H264};
  // The writer's warnings of odd stamps would flood the fuzzer's output.
  ZrSetPrintSink([](void*, const char*) {}, nullptr);
  std::string path = Folder() + "/a.mp4";
  CZrMP4FileW* w = new CZrMP4FileW();
  Closed closed;
  w->Attach(&closed, ZR_HANDLER(Closed::On));
  w->SetSplit(1);
  if (w->Open(path.c_str(), 0, 1, 0) != 0) abort();
  uint64_t ts = 1000;
  size_t pos = 0;
  int packets = 0;
  while (size - pos >= 4 && packets++ < 128) {
    const uint8_t op = data[pos];
    const unsigned kind = op & 0x0F;
    // Stamps may go back, as those of pictures sent ahead of their turn do.
    const int64_t step = (int16_t)(data[pos + 1] << 8 | data[pos + 2]);
    ts = step < 0 && (uint64_t)-step > ts ? 0 : ts + (uint64_t)step;
    size_t len = (size_t)data[pos + 3] * 4;
    pos += 4;
    if (len > size - pos) len = size - pos;
    if (kind >= sizeof kCodec) continue;
    const bool startCode = (op & 0x10) != 0;
    const size_t total = len + (startCode ? 4 : 0);
    CPacket* p = CPacket::Acquire((uint32_t)(ZR_HEAD_SIZE_E + total));
    if (!p) continue;
    p->FrameInit();
    const bool audio = kind >= 4 && kind <= 9;
    p->FrameSetType(kind == 10  ? ZR_FRAME_JPEG
                    : audio     ? ZR_FRAME_AUDIO
                    : kind == 0 || kind == 2 || kind == 11 ? ZR_FRAME_VIDEO_KEY
                                                           : ZR_FRAME_VIDEO);
    p->FrameSetCodec(kCodec[kind]);
    if (audio) {
      p->FrameSetChnNum((op & 0x20) ? 2 : 1);
      p->FrameSetFreq((op & 0x40) ? 16000 : 8000);
      p->FrameSetBits(16);
    } else {
      p->FrameSetWidth((op & 0x20) ? 640 : 320);
      p->FrameSetHeight((op & 0x20) ? 480 : 240);
      p->FrameSetFPS(25);
    }
    uint8_t* d = p->FrameGetData();
    if (startCode) memcpy(d, "\0\0\0\1", 4);
    if (len) memcpy(d + (startCode ? 4 : 0), data + pos, len);
    p->FrameSetLength((uint32_t)total);
    if (kind == 11) {
      uint32_t claimed = (uint32_t)total + 100;
      memcpy(p->FrameGetBuffer() + 4, &claimed, 4);
    }
    CZrTime t(ZrPackTime(2024, 1, 1, 0, 0, 0), 0);
    t.Add((int64_t)ts);
    p->FrameSetTime(t);
    p->FrameSetTimeStamp(ts);
    pos += len;
    int r = w->WriteFrame(p);
    p->Release();
    if (r > 0) abort();  // only result codes: 0 or negative
  }
  if (w->Close() > 0) abort();
  w->Detach(&closed, ZR_HANDLER(Closed::On));
  w->Release();
  for (const std::string& n : closed.names) {
    ReadBack(n);
    unlink(n.c_str());
  }
  unlink(path.c_str());
  return 0;
}
