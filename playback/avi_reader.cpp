#include "avi_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "local_file.h"
#include "zr_byte_reader.h"
#include "zr_file.h"
#include "zr_frame_record.h"
#include "zr_sps.h"

namespace {

constexpr uint32_t kRIFF = ZrFourCC("RIFF");
constexpr uint32_t kAVI = ZrFourCC("AVI ");
constexpr uint32_t kLIST = ZrFourCC("LIST");
constexpr uint32_t kHdrl = ZrFourCC("hdrl");
constexpr uint32_t kStrl = ZrFourCC("strl");
constexpr uint32_t kMovi = ZrFourCC("movi");
constexpr uint32_t kAvih = ZrFourCC("avih");
constexpr uint32_t kStrh = ZrFourCC("strh");
constexpr uint32_t kStrf = ZrFourCC("strf");
constexpr uint32_t kIdx1 = ZrFourCC("idx1");
constexpr uint32_t kVids = ZrFourCC("vids");
constexpr uint32_t kAuds = ZrFourCC("auds");
constexpr uint32_t kVideoTag = ZrFourCC("00dc");
constexpr uint32_t kAudioTag = ZrFourCC("01wb");

constexpr int64_t kHeaderArea = 2048;      // our writer's header area; data begins behind it
constexpr size_t kMaxHeaderList = 1 << 20; // more "hdrl" than any header needs
constexpr int kTopChunks = 4096;           // top-level chunks walked before giving up
constexpr size_t kKeyBytes = 100;          // parameter sets are looked for this far
constexpr size_t kScanRead = 8 + kKeyBytes;
constexpr size_t kIndexBlock = 256 * 1024;  // idx1 is read in blocks of this size
constexpr uint32_t kMaxPayload = ZR_MAX_RECORD_PAYLOAD;
constexpr uint32_t kKeyFrameFlag = 0x10;   // of an index entry
constexpr uint32_t kDefaultAudioRate = 16000;  // bytes per second of our audio
constexpr ZRTIME kOrigin = ZrPackTime(2000, 1, 1, 0, 0, 0);

enum VideoKind { KIND_UNKNOWN, KIND_H264, KIND_H265, KIND_MJPG };

bool IsFourCCChar(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' || c == '_';
}
bool IsFourCC(uint32_t t) {
  return IsFourCCChar((uint8_t)(t >> 24)) && IsFourCCChar((uint8_t)(t >> 16)) && IsFourCCChar((uint8_t)(t >> 8)) &&
         IsFourCCChar((uint8_t)t);
}

uint32_t Upper(uint32_t t) {
  uint32_t out = 0;
  for (int s = 24; s >= 0; s -= 8) {
    uint8_t c = (uint8_t)(t >> s);
    if (c >= 'a' && c <= 'z') c = (uint8_t)(c - 'a' + 'A');
    out |= (uint32_t)c << s;
  }
  return out;
}

// The codec a stream's handler or compression names.
VideoKind KindOfFourCC(uint32_t fcc) {
  switch (Upper(fcc)) {
    case ZrFourCC("H264"): case ZrFourCC("X264"): case ZrFourCC("AVC1"): case ZrFourCC("DAVC"):
      return KIND_H264;
    case ZrFourCC("H265"): case ZrFourCC("HEVC"): case ZrFourCC("X265"): case ZrFourCC("HVC1"):
    case ZrFourCC("HEV1"):
      return KIND_H265;
    case ZrFourCC("MJPG"): case ZrFourCC("AVRN"): case ZrFourCC("LJPG"): case ZrFourCC("JPGL"):
    case ZrFourCC("JPEG"): case ZrFourCC("DMB1"):
      return KIND_MJPG;
    default:
      return KIND_UNKNOWN;
  }
}

// The codec a video payload shows: a JPEG start of image, or the first unit
// of its Annex-B stream (an H.265 parameter set has the header 40 01).
VideoKind KindOfPayload(const uint8_t* p, size_t n) {
  ZrByteReader r(p, n);
  uint16_t soi = 0;
  if (r.PeekU16BE(0, &soi) && soi == 0xFFD8) return KIND_MJPG;
  for (size_t i = 0; i < kKeyBytes; ++i) {
    uint32_t w = 0;
    if (!r.PeekU32BE(i, &w)) break;
    if ((w >> 8) != 1) continue;
    uint8_t next = 0;
    if ((w & 0xFF) == 0x40 && r.PeekU8(i + 4, &next) && next == 0x01) return KIND_H265;
    return KIND_H264;
  }
  return KIND_UNKNOWN;
}

// A key frame carries its parameter sets in band: a start code within the
// first bytes followed by a video parameter set (H.265) or a sequence
// parameter set (H.264).
bool HasParameterSet(const uint8_t* p, size_t n, bool h265) {
  ZrByteReader r(p, n);
  for (size_t i = 0; i < kKeyBytes; ++i) {
    uint32_t w = 0;
    if (!r.PeekU32BE(i, &w)) break;
    if ((w >> 8) != 1) continue;
    uint8_t nal = (uint8_t)w;
    if (h265 ? nal == 0x40 : (nal & 0x1F) == 7) return true;
  }
  return false;
}

enum KeyAnswer { KEY_NO, KEY_YES, KEY_MORE };

// Encoders put SEI (x264 writes its settings, some 700 bytes) and access
// unit delimiters before the parameter sets of a key frame, beyond the first
// bytes: such a frame is a key frame too, or a whole group of pictures would
// be played and copied as if it could not be started from. Walks the units
// while only those come; KEY_MORE when the bytes end before that is known.
KeyAnswer ParameterSetAfterPrefix(const uint8_t* p, size_t n, bool h265) {
  if (HasParameterSet(p, n, h265)) return KEY_YES;
  ZrByteReader r(p, n);
  size_t i = 0;
  for (bool first = true;; first = false) {
    // The next start code from i; the payload's first one must open it.
    uint32_t w = 0;
    while (r.PeekU32BE(i, &w) && (w >> 8) != 1 && (!first || i < kKeyBytes)) ++i;
    if (first && i >= kKeyBytes) return KEY_NO;
    if (!r.PeekU32BE(i, &w)) return KEY_MORE;
    uint8_t b = (uint8_t)w;
    unsigned type = h265 ? (b >> 1) & 0x3F : b & 0x1F;
    bool param = h265 ? type == 32 || type == 33 : type == 7;
    bool prefix = h265 ? type == 35 || type == 39 : type == 6 || type == 9;
    if (param && !first) return KEY_YES;
    if (!prefix) return KEY_NO;
    i += 4;
  }
}

// The picture size that a key frame's sequence parameter set gives; false
// when the bytes hold none that decodes.
bool SizeFromParameterSets(const uint8_t* p, size_t n, bool h265, uint32_t* width, uint32_t* height) {
  ZrByteReader r(p, n);
  for (size_t i = 0; i + 4 <= n; ++i) {
    uint32_t w = 0;
    if (!r.PeekU32BE(i, &w) || (w >> 8) != 1) continue;
    const size_t nal = i + 3;
    const uint8_t b = (uint8_t)w;
    const bool sps = h265 ? ((b >> 1) & 0x3F) == 33 : (b & 0x1F) == 7;
    if (!sps) continue;
    // The unit ends at the next start code or with the bytes read.
    size_t end = n;
    for (size_t k = nal + 1; k + 3 <= n; ++k) {
      uint32_t c = 0;
      if (r.PeekU32BE(k, &c) && (c >> 8) == 1) {
        end = k;
        break;
      }
      if (k + 4 > n) break;
    }
    ZrByteReader unit(p + nal, end - nal);
    int wi = 0, he = 0;
    const int skip = h265 ? 0 : 1;  // H.264 takes the bytes after the unit's header
    if (unit.Size() > (size_t)skip + 1 &&
        (h265 ? H265DecodeSPS(unit.Current(), (int)unit.Size(), &wi, &he, nullptr)
              : H264DecodeSPS(unit.Current() + skip, (int)unit.Size() - skip, &wi, &he, nullptr)) &&
        wi > 0 && he > 0 && wi <= 16384 && he <= 16384) {
      *width = (uint32_t)wi;
      *height = (uint32_t)he;
      return true;
    }
    return false;
  }
  return false;
}

constexpr size_t kSpsBytes = 512;  // read at the first key frame of a file without a header

// A video chunk of the stream whose compressed-video tag is videoTag: some
// writers (GStreamer's avimux) tag compressed frames "db" as well.
bool IsVideoTag(uint32_t tag, uint32_t videoTag) {
  return tag == videoTag || ((tag & 0xFFFF0000u) == (videoTag & 0xFFFF0000u) && (tag & 0xFFFF) == ('d' << 8 | 'b'));
}

uint32_t StreamTag(int stream, char a, char b) {
  return ((uint32_t)('0' + stream / 10 % 10) << 24) | ((uint32_t)('0' + stream % 10) << 16) |
         ((uint32_t)(uint8_t)a << 8) | (uint32_t)(uint8_t)b;
}

// Frames per second from the main header; below one frame per second (no
// value, or more than a second per frame) the file is taken as 25.
uint32_t RateOf(uint32_t usPerFrame) {
  int32_t us = (int32_t)usPerFrame;
  int32_t rate = us > 0 ? 1000000 / us : 0;
  return rate >= 1 ? (uint32_t)rate : 25u;
}

// The packed time `seconds` after the origin of the AVI time line; the
// calendar seconds of the origin are computed once per walk.
class TimeLine {
public:
  TimeLine() : m_origin(CZrTime(kOrigin, 0).GetTime64()), m_lastSecond(-1), m_last(kOrigin) {}
  ZRTIME At(int64_t seconds) {
    if (seconds != m_lastSecond) {
      CZrTime t;
      t.SetTime64(m_origin + seconds, 0);
      m_last = t.IsEmpty() ? kOrigin : t.GetTime();
      m_lastSecond = seconds;
    }
    return m_last;
  }

private:
  int64_t m_origin;
  int64_t m_lastSecond;
  ZRTIME m_last;
};

}  // namespace

struct CZrAVIFileR::Layout {
  bool riff = false;            // a RIFF "AVI " form was walked and its movi list found
  bool hasHeader = false;       // a header list (or the fixed header area) was read
  int64_t moviTag = 2044;       // offset of the "movi" tag; idx1 offsets count from it
  int64_t firstChunk = 2048;    // first byte of the movi data
  int64_t moviEnd = INT64_MAX;  // end of the movi data; INT64_MAX while unknown
  int64_t idx1Data = -1;        // first index entry; -1 without an index
  int64_t idx1Size = 0;         // index bytes the file holds
  bool hasAvih = false;
  uint32_t usPerFrame = 0, width = 0, height = 0;
  bool hasVideo = false;
  uint32_t handler = 0, compression = 0;
  uint32_t videoTag = kVideoTag, audioTag = kAudioTag;
  bool hasAudio = false, hasAudioFormat = false;
  uint32_t sampleRate = 0, avgBytes = 0;
  uint16_t channels = 0, blockAlign = 0, bits = 0;
  uint16_t formatTag = 1;  // of the audio format; PCM when the header has none
};

struct CZrAVIFileR::Source {
  virtual ~Source() {}
  virtual size_t ReadAt(int64_t offset, void* buf, size_t size) = 0;
  int64_t length = 0;
};

namespace {

using Layout = CZrAVIFileR::Layout;
using Source = CZrAVIFileR::Source;

// A stream of the reader's own, positioned for every read.
class FileSource : public Source {
public:
  explicit FileSource(FILE* f) : m_f(f) { length = ZrFileLength(f); }
  size_t ReadAt(int64_t offset, void* buf, size_t size) override {
    if (offset < 0 || ZrSeek64(m_f, offset, SEEK_SET) != 0) return 0;
    size_t got = fread(buf, 1, size, m_f);
    if (got < size) clearerr(m_f);
    return got;
  }

private:
  FILE* m_f;
};

void ParseStreamList(ZrByteReader list, int stream, Layout* l) {
  uint32_t type = 0, handler = 0;
  while (list.Remaining() >= 8) {
    uint32_t tag = 0, size = 0;
    if (!list.ReadFourCC(&tag) || !list.ReadU32LE(&size)) break;
    ZrByteReader body = list.ChildClamped(size);
    if (size & 1) (void)list.Skip(1);
    if (tag == kStrh) {
      if (!body.ReadFourCC(&type)) type = 0;
      if (!body.ReadFourCC(&handler)) handler = 0;
    } else if (tag == kStrf && type == kVids && !l->hasVideo) {
      l->hasVideo = true;
      l->handler = handler;
      l->videoTag = StreamTag(stream, 'd', 'c');
      if (!body.PeekU32BE(16, &l->compression)) l->compression = 0;
    } else if (tag == kStrf && type == kAuds && !l->hasAudioFormat) {
      l->hasAudio = l->hasAudioFormat = true;
      l->audioTag = StreamTag(stream, 'w', 'b');
      if (!body.ReadU16LE(&l->formatTag) || !body.ReadU16LE(&l->channels) || !body.ReadU32LE(&l->sampleRate) ||
          !body.ReadU32LE(&l->avgBytes) || !body.ReadU16LE(&l->blockAlign) || !body.ReadU16LE(&l->bits))
        l->bits = 0;
    }
  }
  if (type == kVids && !l->hasVideo) {
    // A video stream without a format still names its chunks.
    l->hasVideo = true;
    l->handler = handler;
    l->videoTag = StreamTag(stream, 'd', 'c');
  } else if (type == kAuds && !l->hasAudio) {
    l->hasAudio = true;
    l->audioTag = StreamTag(stream, 'w', 'b');
  }
}

void ParseHeaderList(ZrByteReader hdrl, Layout* l) {
  int stream = 0;
  l->hasHeader = true;
  while (hdrl.Remaining() >= 8) {
    uint32_t tag = 0, size = 0;
    if (!hdrl.ReadFourCC(&tag) || !hdrl.ReadU32LE(&size)) break;
    ZrByteReader body = hdrl.ChildClamped(size);
    if (size & 1) (void)hdrl.Skip(1);
    if (tag == kAvih) {
      if (body.PeekU32LE(0, &l->usPerFrame) && body.PeekU32LE(32, &l->width) && body.PeekU32LE(36, &l->height))
        l->hasAvih = true;
    } else if (tag == kLIST) {
      uint32_t type = 0;
      if (body.ReadFourCC(&type) && type == kStrl && stream < 100) ParseStreamList(body, stream++, l);
    }
  }
}

// The header area of our writer read as tags in a byte stream, for a file
// whose RIFF structure cannot be walked. The last match of a tag wins.
void ScanHeaderArea(const uint8_t* bytes, size_t n, Layout* l) {
  ZrByteReader r(bytes, n);
  bool audio = false;
  for (size_t i = 0; i + 4 <= n; ++i) {
    uint32_t tag = 0;
    if (!r.PeekU32BE(i, &tag)) break;
    if (tag == kAvih) {
      uint32_t us = 0, w = 0, h = 0;
      if (r.PeekU32LE(i + 8, &us) && r.PeekU32LE(i + 40, &w) && r.PeekU32LE(i + 44, &h)) {
        l->hasAvih = l->hasHeader = true;
        l->usPerFrame = us;
        l->width = w;
        l->height = h;
      }
    } else if (tag == kVids) {
      uint32_t handler = 0;
      if (r.PeekU32BE(i + 4, &handler)) {
        l->hasVideo = l->hasHeader = true;
        l->handler = handler;
      }
    } else if (tag == kAuds) {
      audio = l->hasAudio = l->hasHeader = true;
    } else if (tag == kStrf && audio && n - (i + 4) > 20) {
      uint16_t format = 0, channels = 0, align = 0, bits = 0;
      uint32_t rate = 0, avg = 0;
      if (r.PeekU16LE(i + 8, &format) && r.PeekU16LE(i + 10, &channels) && r.PeekU32LE(i + 12, &rate) &&
          r.PeekU32LE(i + 16, &avg) && r.PeekU16LE(i + 20, &align) && r.PeekU16LE(i + 22, &bits)) {
        l->hasAudioFormat = true;
        l->formatTag = format;
        l->channels = channels;
        l->sampleRate = rate;
        l->avgBytes = avg;
        l->blockAlign = align;
        l->bits = bits;
      }
    }
  }
}

// Reads the index size behind an "idx1" tag at `at`; false when there is none.
bool TakeIndexAt(Source& src, int64_t at, Layout* l) {
  uint8_t h[8];
  if (at < 0 || src.ReadAt(at, h, 8) < 8) return false;
  ZrByteReader r(h, 8);
  uint32_t tag = 0, size = 0;
  if (!r.ReadFourCC(&tag) || !r.ReadU32LE(&size) || tag != kIdx1) return false;
  // A negative size is no index; a size beyond the file is what the file holds.
  if ((int32_t)size < 0) return false;
  int64_t held = src.length - (at + 8);
  if (held < 0) held = 0;
  l->idx1Data = at + 8;
  l->idx1Size = (int64_t)size < held ? (int64_t)size : held;
  return true;
}

// The layout of a file: the RIFF chunks walked from the start, with the
// fixed places of our writer's layout as the fallback.
void WalkFile(Source& src, Layout* l) {
  const int64_t length = src.length;
  uint8_t head[12];
  bool moviFound = false;
  if (src.ReadAt(0, head, 12) == 12) {
    ZrByteReader h(head, 12);
    uint32_t riff = 0, riffSize = 0, form = 0;
    if (h.ReadFourCC(&riff) && h.ReadU32LE(&riffSize) && h.ReadFourCC(&form) && riff == kRIFF && form == kAVI) {
      int64_t p = 12;
      for (int n = 0; n < kTopChunks && p <= length - 8; ++n) {
        uint8_t c[12];
        size_t got = src.ReadAt(p, c, 12);
        ZrByteReader cr(c, got);
        uint32_t tag = 0, size = 0, type = 0;
        if (!cr.ReadFourCC(&tag) || !cr.ReadU32LE(&size) || !IsFourCC(tag)) break;
        if (tag == kLIST && cr.ReadFourCC(&type)) {
          if (type == kHdrl && !l->hasHeader) {
            int64_t want = (int64_t)size - 4;
            if (want > (int64_t)kMaxHeaderList) want = (int64_t)kMaxHeaderList;
            if (want > length - (p + 12)) want = length - (p + 12);
            if (want > 0) {
              std::unique_ptr<uint8_t[]> body(new (std::nothrow) uint8_t[(size_t)want]);
              if (body) {
                size_t read = src.ReadAt(p + 12, body.get(), (size_t)want);
                ParseHeaderList(ZrByteReader(body.get(), read), l);
              }
            }
          } else if (type == kMovi && !moviFound) {
            moviFound = true;
            l->moviTag = p + 8;
            l->firstChunk = p + 12;
            // A movi list still of size 0 is being written (or never was
            // finished): its data goes on to the end of the file.
            l->moviEnd = size >= 4 ? p + 8 + (int64_t)size : INT64_MAX;
            if (size < 4) break;
          }
        } else if (tag == kIdx1 && l->idx1Data < 0) {
          TakeIndexAt(src, p, l);
        }
        p += 8 + (int64_t)size + (int64_t)(size & 1);
      }
    }
  }
  if (!l->hasHeader) {
    uint8_t area[kHeaderArea];
    size_t got = src.ReadAt(0, area, sizeof area);
    ScanHeaderArea(area, got, l);
  }
  if (moviFound) {
    l->riff = true;
    return;
  }
  // Our writer's fixed places: "LIST" size "movi" at 2036, the index behind
  // the movi data.
  uint8_t m[12];
  if (src.ReadAt(kHeaderArea - 12, m, 12) == 12) {
    ZrByteReader mr(m, 12);
    uint32_t tag = 0, size = 0, type = 0;
    if (mr.ReadFourCC(&tag) && mr.ReadU32LE(&size) && mr.ReadFourCC(&type) && tag == kLIST && type == kMovi) {
      if ((int32_t)size >= 4) {
        l->moviEnd = (kHeaderArea - 4) + (int64_t)size;
        TakeIndexAt(src, l->moviEnd, l);
      }
    }
  }
}

// Derived from a layout: what the reader's fields take.
struct Params {
  uint32_t rate = 25, width = 1920, height = 1080;
  bool hasAvih = false;
  VideoKind kind = KIND_UNKNOWN;
  uint32_t sampleRate = 8000, channels = 1, bits = 16, bytesPerSec = kDefaultAudioRate;
  uint8_t audioCodec = ZR_CODEC_PCM16;
  uint32_t samplesPerChunk = 0;  // a chunk's duration in samples; 0: by its bytes
};

// The packet codec of a wave format tag: G.711 and AAC as they are, PCM and
// anything else as 16-bit PCM.
uint8_t AudioCodecOf(uint16_t formatTag) {
  switch (formatTag) {
    case 0x0006: return ZR_CODEC_G711A;
    case 0x0007: return ZR_CODEC_G711U;
    case 0x00FF: case 0x1610: case 0x706D: return ZR_CODEC_AAC;
    default: return ZR_CODEC_PCM16;
  }
}

Params ParamsOf(const Layout& l, uint32_t width, uint32_t height, uint32_t rate, uint32_t sampleRate) {
  Params p;
  p.width = width;
  p.height = height;
  p.rate = rate;
  p.sampleRate = sampleRate;
  if (l.hasAvih) {
    p.hasAvih = true;
    p.rate = RateOf(l.usPerFrame);
    p.width = l.width;
    // Bottom-up and top-down pictures have the same size.
    p.height = (int32_t)l.height < 0 ? (uint32_t)(-(int64_t)(int32_t)l.height) : l.height;
  }
  p.kind = KindOfFourCC(l.handler);
  if (p.kind == KIND_UNKNOWN) p.kind = KindOfFourCC(l.compression);
  if (l.hasAudioFormat) {
    const uint32_t rateIn = l.sampleRate;
    p.sampleRate = rateIn < 4000 || rateIn > 48000 ? 8000 : rateIn;
    p.channels = l.channels >= 1 && l.channels <= 16 ? l.channels : 1;
    p.bits = l.bits == 8 || l.bits == 16 || l.bits == 24 || l.bits == 32 ? l.bits : 16;
    p.audioCodec = AudioCodecOf(l.formatTag);
    // The clock runs at the header's true rate, not at the capped one: a
    // G.711 sample is one byte, and an AAC chunk one frame of 1024 samples.
    const uint32_t sampleBytes = p.audioCodec == ZR_CODEC_PCM16 ? p.bits / 8 : 1;
    uint64_t bps = (uint64_t)rateIn * p.channels * sampleBytes;
    if (bps == 0 || bps > 0xFFFFFFFFu) bps = l.avgBytes;
    p.bytesPerSec = bps > 0 ? (uint32_t)bps : kDefaultAudioRate;
    if (p.audioCodec == ZR_CODEC_AAC && rateIn >= 1000 && rateIn <= 192000) {
      p.samplesPerChunk = 1024;
      p.bytesPerSec = rateIn;  // the clock counts samples then
    }
  }
  return p;
}

// Calls each(tag, flags, chunkOffset, size) for the entries of idx1, chunk
// offsets already made absolute. The index is read in blocks, so its size
// bounds nothing but the reading time. False when abort asked to stop or no
// block could be had.
template <class Each, class Abort>
bool WalkIndex(Source& src, const Layout& l, Each each, Abort abort) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kIndexBlock]);
  if (!block) return false;
  int64_t base = -1;  // what entry offsets count from
  for (int64_t done = 0; done + 16 <= l.idx1Size;) {
    if (abort()) return false;
    int64_t n = l.idx1Size - done;
    if (n > (int64_t)kIndexBlock) n = (int64_t)kIndexBlock;
    n -= n % 16;
    size_t got = src.ReadAt(l.idx1Data + done, block.get(), (size_t)n);
    got -= got % 16;
    if (got == 0) break;
    done += (int64_t)got;
    ZrByteReader r(block.get(), got);
    while (r.Remaining() >= 16) {
      uint32_t tag = 0, flags = 0, off = 0, size = 0;
      if (!r.PeekU32BE(0, &tag)) break;
      if (!IsVideoTag(tag, l.videoTag) && tag != l.audioTag) {
        if (!r.Skip(16)) break;
        continue;
      }
      if (!r.Skip(4) || !r.ReadU32LE(&flags) || !r.ReadU32LE(&off) || !r.ReadU32LE(&size)) break;
      if (base < 0) {
        // Offsets count from the "movi" tag; some writers give file offsets.
        // The first chunk tells which.
        base = l.moviTag;
        uint8_t t[4];
        uint32_t at = 0;
        ZrByteReader tr(t, 4);
        if (src.ReadAt(l.moviTag + off, t, 4) < 4 || !tr.PeekU32BE(0, &at) || at != tag) {
          ZrByteReader tr2(t, 4);
          if (src.ReadAt(off, t, 4) == 4 && tr2.PeekU32BE(0, &at) && at == tag) base = 0;
        }
      }
      each(tag, flags, base + (int64_t)off, size);
    }
  }
  return true;
}

// Calls each(tag, chunkOffset, size, payloadStart, payloadBytes) for the
// chunks of the movi data from `from` on, reading only their heads and the
// first bytes of their payloads. Stops at the end of the data and before a
// chunk that the file does not hold whole yet.
template <class Each, class Abort>
bool WalkChunks(Source& src, const Layout& l, int64_t from, Each each, Abort abort) {
  const int64_t end = l.moviEnd < src.length ? l.moviEnd : src.length;
  uint8_t buf[kScanRead];
  int64_t p = from;
  uint32_t steps = 0;
  while (p <= end - 8) {
    if ((++steps & 1023) == 0 && abort()) return false;
    size_t want = end - p < (int64_t)kScanRead ? (size_t)(end - p) : kScanRead;
    size_t got = src.ReadAt(p, buf, want);
    ZrByteReader r(buf, got);
    uint32_t tag = 0, size = 0;
    if (!r.ReadFourCC(&tag) || !r.ReadU32LE(&size)) break;
    if ((IsVideoTag(tag, l.videoTag) || tag == l.audioTag) && size <= kMaxPayload) {
      if ((int64_t)size > end - (p + 8)) break;  // not whole yet
      each(tag, p, size, buf + 8, got - 8);
      p += 8 + (int64_t)size;
      continue;
    }
    if ((tag == kLIST || tag == kRIFF) && got >= 12) {
      p += 12;  // into the list: a record list of chunks
      continue;
    }
    if (IsFourCC(tag) && !IsVideoTag(tag, l.videoTag) && tag != l.audioTag) {
      // Another chunk (an index, padding, another stream): over it whole,
      // so that nothing inside it is taken for a chunk.
      if ((int64_t)size <= end - (p + 8)) {
        p += 8 + (int64_t)size;
        continue;
      }
      // Within the movi data but not whole yet: the end of what is written.
      if (size <= kMaxPayload && (int64_t)size <= l.moviEnd - (p + 8)) break;
    }
    // Bytes between chunks (another writer's padding): on to the next four
    // characters that may be a chunk tag.
    ZrByteReader s(buf, got);
    size_t step = 1;
    for (; step + 4 <= got; ++step) {
      uint32_t t = 0;
      if (s.PeekU32BE(step, &t) && IsFourCC(t)) break;
    }
    if (step + 4 > got) step = got > 3 ? got - 3 : 1;
    p += (int64_t)step;
  }
  return true;
}

}  // namespace

CZrAVIFileR::CZrAVIFileR()
    : isH265(0),
      isMJPG(0),
      m_videoTag(kVideoTag),
      m_audioTag(kAudioTag),
      m_moviEnd(INT64_MAX),
      m_audioBytesPerSec(kDefaultAudioRate),
      m_audioChannels(1),
      m_audioRemainder(0),
      m_audioCodec(ZR_CODEC_PCM16),
      m_audioSamplesPerChunk(0),
      m_chunkAt(-1) {
  m_recordFamily = RECORD_FAMILY_AVI;
  m_buffer = static_cast<uint8_t*>(calloc(1, 8));
  videoClock.Empty();
  audioClock.Empty();
}

CZrAVIFileR::~CZrAVIFileR() {}

int CZrAVIFileR::OpenFile() {
  CZrGuard g(m_readerLock);
  isH265 = 0;
  isMJPG = 0;
  videoClock.SetTime(kOrigin, 0);
  audioClock.SetTime(kOrigin, 0);
  m_videoTag = kVideoTag;
  m_audioTag = kAudioTag;
  m_moviEnd = INT64_MAX;
  m_audioBytesPerSec = kDefaultAudioRate;
  m_audioChannels = 1;
  m_audioRemainder = 0;
  m_audioCodec = ZR_CODEC_PCM16;
  m_audioSamplesPerChunk = 0;
  m_chunkAt = -1;
  return IZrLocalFileR::OpenFile();
}

void CZrAVIFileR::ApplyLayout(const Layout& l) {
  Params p = ParamsOf(l, m_videoWidth, m_videoHeight, m_frameRate, m_audioSampleRate);
  m_frameRate = p.rate;
  m_videoWidth = p.width;
  m_videoHeight = p.height;
  m_audioSampleRate = p.sampleRate;
  m_audioBits = p.bits;
  m_audioChannels = p.channels;
  m_audioBytesPerSec = p.bytesPerSec;
  m_audioCodec = p.audioCodec;
  m_audioSamplesPerChunk = p.samplesPerChunk;
  m_videoTag = l.videoTag;
  m_audioTag = l.audioTag;
  m_moviEnd = l.moviEnd;
}

namespace {

VideoKind KindAt(Source& src, int64_t chunk) {
  uint8_t buf[kScanRead];
  size_t got = src.ReadAt(chunk, buf, sizeof buf);
  return got > 8 ? KindOfPayload(buf + 8, got - 8) : KIND_UNKNOWN;
}

// The picture size from the parameter sets of the key frame chunk at `chunk`.
// Whether the video chunk at `chunk` is a key frame, from the first bytes
// of its payload that the walk read, and more of it when those end inside
// the units that may come before the parameter sets.
bool KeyAt(Source& src, int64_t chunk, uint32_t size, const uint8_t* shown, size_t n, bool h265) {
  KeyAnswer a = ParameterSetAfterPrefix(shown, n, h265);
  if (a != KEY_MORE || n >= size) return a == KEY_YES;
  uint8_t buf[kSpsBytes * 8];
  size_t want = size < sizeof buf ? size : sizeof buf;
  size_t got = src.ReadAt(chunk + 8, buf, want);
  return ParameterSetAfterPrefix(buf, got, h265) == KEY_YES;
}

bool SizeAt(Source& src, int64_t chunk, uint32_t size, VideoKind kind, Params* p) {
  if (kind != KIND_H264 && kind != KIND_H265 && kind != KIND_UNKNOWN) return false;
  uint8_t buf[kSpsBytes];
  size_t want = size < kSpsBytes ? size : kSpsBytes;
  size_t got = src.ReadAt(chunk + 8, buf, want);
  return SizeFromParameterSets(buf, got, kind == KIND_H265, &p->width, &p->height);
}

}  // namespace

int CZrAVIFileR::BuildIndex() {
  FILE* f = OpenLocalFile(m_fileName.c_str(), "rb");
  if (!f) return RESULT_OPEN_FAILED;
  // Reads are positioned and short: the stream's own buffer would only
  // copy more than is asked for.
  setvbuf(f, nullptr, _IONBF, 0);
  FileSource src(f);
  if (src.length <= 0) {
    fclose(f);
    return RESULT_FAIL;
  }
  Layout l;
  WalkFile(src, &l);
  Params p;
  {
    CZrGuard g(m_readerLock);
    p = ParamsOf(l, m_videoWidth, m_videoHeight, m_frameRate, m_audioSampleRate);
  }
  VideoKind kind = p.kind;
  ClearIndex();

  TimeLine line;
  bool failed = false;
  int64_t frames = 0;
  auto abort = [&] { return m_abort.load() != 0; };
  auto addVideo = [&](int64_t at, uint32_t size, bool key) {
    if (key || kind == KIND_MJPG) {
      ZrIndexRecord rec;
      rec.offset = at;
      rec.size = size;
      rec.frame = frames;
      rec.rate = 0;
      rec.time = line.At(frames / (int64_t)p.rate);
      rec.type = 0;
      if (!failed && !m_index.Append(rec)) failed = true;
    }
    ++frames;
  };

  bool fromIndex = false;
  if (l.idx1Data >= 0) {
    bool first = true;
    fromIndex = WalkIndex(
        src, l,
        [&](uint32_t tag, uint32_t flags, int64_t at, uint32_t size) {
          if (!IsVideoTag(tag, l.videoTag)) return;
          if (first && kind == KIND_UNKNOWN) kind = KindAt(src, at);
          first = false;
          // The key-frame flag alone: other flags (GStreamer sets the
          // two-character-code flag on every entry) say nothing of it.
          addVideo(at, size, (flags & kKeyFrameFlag) != 0);
        },
        abort);
    if (!fromIndex || failed) {
      fclose(f);
      ClearIndex();
      return RESULT_FAIL;
    }
    // An index without video (a writer that left it empty) is no index.
    fromIndex = frames > 0;
  }
  if (!fromIndex) {
    ClearIndex();
    frames = 0;
    bool first = true;
    // Without a main header the picture size comes from the stream.
    bool sized = p.hasAvih;
    bool ok = WalkChunks(
        src, l, l.firstChunk,
        [&](uint32_t tag, int64_t at, uint32_t size, const uint8_t* payload, size_t n) {
          if (!IsVideoTag(tag, l.videoTag)) return;
          size_t shown = n < size ? n : size;
          // A header that names no codec: the first video chunk shows it.
          if (first && kind == KIND_UNKNOWN) kind = KindOfPayload(payload, shown);
          first = false;
          const bool key = KeyAt(src, at, size, payload, shown, kind == KIND_H265);
          if (key && !sized) sized = SizeAt(src, at, size, kind, &p);
          addVideo(at, size, key);
        },
        abort);
    if (!ok) failed = true;
  }
  fclose(f);
  if (failed) {
    ClearIndex();
    return RESULT_FAIL;
  }

  CZrGuard g(m_readerLock);
  ApplyLayout(l);
  m_videoWidth = p.width;
  m_videoHeight = p.height;
  isH265 = kind == KIND_H265;
  isMJPG = kind == KIND_MJPG;
  m_frameCount = frames;
  if (!m_index.IsEmpty()) {
    m_startTime = m_index.At(0)->time;
    m_endTime = m_index.At(m_index.GetCount() - 1)->time;
    videoClock.SetTime(m_startTime, 0);
    audioClock.SetTime(m_startTime, 0);
    m_audioRemainder = 0;
  }
  // Reading begins at the first chunk; a position a direct read already
  // moved on stays.
  if (m_readPos < l.firstChunk) m_readPos = l.firstChunk;
  return RESULT_OK;
}

CPacket* CZrAVIFileR::ReadFrame() {
  if (m_startReached || !m_buffer) return nullptr;
  for (uint32_t steps = 1;; ++steps) {
    // A Close ends a long walk over bytes that hold no chunk.
    if ((steps & 0xFFFF) == 0 && m_abort.load()) return nullptr;
    const int64_t at = m_readPos;
    // A finished file ends with its movi data; what follows is its index.
    if (at >= m_moviEnd - 7) return nullptr;
    uint8_t head[8];
    if (!EnsureData(at + 8) || ReadFully(head, 8) < 8) {
      // A head the file does not hold whole yet is read again later.
      m_readPos = at;
      ForgetBuffered();
      return nullptr;
    }
    ZrByteReader h(head, 8);
    uint32_t tag = 0, size = 0;
    if (!h.ReadFourCC(&tag) || !h.ReadU32LE(&size)) return nullptr;
    const int64_t end = at + 8 + (int64_t)size;

    if (IsVideoTag(tag, m_videoTag) || tag == m_audioTag) {
      if (size > kMaxPayload || end > m_moviEnd) {
        // A length no chunk has: damage; look for the next tag behind it.
        m_readPos = at + 1;
        continue;
      }
      if (!EnsureData(end)) {
        // Delivered only whole: a chunk still being written waits.
        m_readPos = at;
        ForgetBuffered();
        return nullptr;
      }
      if (size == 0) {
        // An empty chunk (a dropped frame) holds a video frame's time.
        if (IsVideoTag(tag, m_videoTag) && m_frameRate > 0) videoClock.Add(1000 / (int32_t)m_frameRate);
        continue;
      }
      CPacket* packet = CPacket::Acquire(size + 52, 0);
      if (!packet) {
        m_readPos = at;
        return nullptr;
      }
      if (ReadFully(packet->FrameGetData(), size) < (int64_t)size) {
        packet->Release();
        m_readPos = at;
        ForgetBuffered();
        return nullptr;
      }
      memcpy(m_buffer, head, 8);
      m_chunkAt = at;
      FillFrameHead(m_buffer, packet);
      memset(packet->FrameGetData() + size, 0, 32);
      return packet;
    }
    if (tag == kLIST || tag == kRIFF) {
      // Into the list (the header lists before the first chunk, a record
      // list inside the movi data).
      if (!EnsureData(at + 12)) {
        m_readPos = at;
        ForgetBuffered();
        return nullptr;
      }
      m_readPos = at + 12;
      continue;
    }
    if (IsFourCC(tag) && end <= m_moviEnd && size <= kMaxPayload) {
      // Another chunk (header parts, padding, another stream, an index):
      // over it whole, so that nothing inside it is taken for a chunk; one
      // the file does not hold whole yet is waited for.
      if (!EnsureData(end)) {
        m_readPos = at;
        ForgetBuffered();
        return nullptr;
      }
      m_readPos = end;
      continue;
    }
    // A stray byte between chunks (another writer's padding).
    m_readPos = at + 1;
  }
}

int CZrAVIFileR::FillFrameHead(const uint8_t* head, CPacket* packet) {
  if (!head || !packet) return RESULT_OK;
  ZrByteReader h(head, 8);
  uint32_t tag = 0, size = 0;
  if (!h.ReadFourCC(&tag) || !h.ReadU32LE(&size)) return RESULT_OK;
  packet->FrameInit();
  packet->FrameSetLength(size);
  const uint8_t codec = isH265 ? ZR_CODEC_H265 : isMJPG ? ZR_CODEC_JPEG : ZR_CODEC_H264;
  const uint32_t rate = m_frameRate >= 1 ? m_frameRate : 25;
  if (IsVideoTag(tag, m_videoTag)) {
    packet->FrameSetFPS((float)rate);
    packet->FrameSetWidth((uint16_t)m_videoWidth);
    packet->FrameSetHeight((uint16_t)m_videoHeight);
    packet->FrameSetCodec(codec);
    if (m_afterSeek) {
      videoClock.SetTime(m_seekTime, 0);
      audioClock.SetTime(m_seekTime, 0);
      m_audioRemainder = 0;
      m_afterSeek = 0;
    }
    // The index is looked at only once it is complete.
    const int count = m_indexed ? m_index.GetCount() : 0;
    if (m_backward) {
      if (count > 0 && m_indexPos >= 0 && m_indexPos <= count - 1) {
        packet->FrameSetTime(CZrTime(m_index.At(m_indexPos)->time, 0));
      } else {
        packet->FrameSetTime(videoClock);
        videoClock.Sub(1000);
      }
    } else {
      packet->FrameSetTime(videoClock);
      videoClock.Add(1000 / (int32_t)rate);
    }
    if (isMJPG) {
      packet->FrameSetType(ZR_FRAME_JPEG);
    } else {
      bool key = ParameterSetAfterPrefix(packet->FrameGetData(), size, isH265 != 0) == KEY_YES;
      if (!key && count > 0) {
        // The index flags key frames whose payload carries no parameter sets.
        int lo = 0, hi = count - 1;
        while (lo <= hi) {
          int mid = lo + (hi - lo) / 2;
          int64_t off = m_index.At(mid)->offset;
          if (off == m_chunkAt) {
            key = true;
            break;
          }
          if (off < m_chunkAt)
            lo = mid + 1;
          else
            hi = mid - 1;
        }
      }
      packet->FrameSetType(key ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO);
    }
  } else if (tag == m_audioTag) {
    packet->FrameSetType(ZR_FRAME_AUDIO);
    packet->FrameSetFreq((uint16_t)m_audioSampleRate);
    packet->FrameSetChnNum((uint8_t)m_audioChannels);
    packet->FrameSetBits((uint8_t)m_audioBits);
    packet->FrameSetCodec(m_audioCodec);
    packet->FrameSetTime(audioClock);
    // The chunk's true duration; the rest below a millisecond is carried.
    const uint64_t bps = m_audioBytesPerSec ? m_audioBytesPerSec : kDefaultAudioRate;
    const uint64_t units = m_audioSamplesPerChunk ? m_audioSamplesPerChunk : size;
    uint64_t scaled = units * 1000 + m_audioRemainder;
    audioClock.Add((int64_t)(scaled / bps));
    m_audioRemainder = scaled % bps;
  }
  return RESULT_OK;
}

uint32_t CZrAVIFileR::Seek(const CZrTime* time) {
  {
    CZrGuard g(m_readerLock);
    const int count = m_indexed ? m_index.GetCount() : 0;
    // The index has no record behind its last key frame, so no pair of
    // records encloses a time there: without this, the last second of a file
    // could not be sought, nor backward play begin at the end.
    if (count > 0 && time && !time->IsEmpty() && !(*time < m_index.At(count - 1)->time)) {
      // The first record of that second (every frame of Motion JPEG has one).
      int chosen = count - 1;
      while (chosen > 0 && m_index.At(chosen - 1)->time == m_index.At(count - 1)->time) --chosen;
      const ZrIndexRecord* last = m_index.At(chosen);
      m_indexPos = chosen;
      m_startReached = 0;
      m_readPos = last->offset;
      m_pendingPos = 0;
      m_afterSeek = 1;
      m_seekTime = last->time;
      ++m_seekSerial;
      const CZrTime t = *time > m_endTime ? CZrTime(m_endTime, 0) : *time;
      const int64_t s = CZrTime::GetTimeSpan(t, CZrTime(m_startTime, 0));
      return s >= 0 ? (uint32_t)s / 1000u : 0;
    }
  }
  return IZrLocalFileR::Seek(time);
}

int CZrAVIFileR::SeekFrameIndex(int64_t frame, int64_t* keyFrame) {
  CZrGuard g(m_readerLock);
  int r = IZrLocalFileR::SeekFrameIndex(frame, keyFrame);
  if (r == RESULT_OK) return r;
  const int count = m_index.GetCount();
  if (!m_indexed || count == 0 || frame < 0 || frame > m_frameCount) return r;
  const ZrIndexRecord* last = m_index.At(count - 1);
  const int64_t key = frame == m_frameCount ? frame - 1 : frame;
  if (key < last->frame) return r;
  m_readPos = last->offset;
  if (keyFrame) *keyFrame = last->frame;
  return RESULT_OK;
}

namespace {

// The reader's open stream, under the reader lock.
class OwnSource : public Source {
public:
  using ReadFn = size_t (*)(void* ctx, int64_t offset, void* buf, size_t size);
  OwnSource(ReadFn fn, void* ctx, int64_t len) : m_fn(fn), m_ctx(ctx) { length = len; }
  size_t ReadAt(int64_t offset, void* buf, size_t size) override { return m_fn(m_ctx, offset, buf, size); }

private:
  ReadFn m_fn;
  void* m_ctx;
};

}  // namespace

int CZrAVIFileR::ReadFileDesc(CZrFileDesc* desc) {
  if (!desc) return RESULT_INVALID_ARG;
  CZrGuard g(m_readerLock);
  if (!m_file) return RESULT_FAIL;
  const int64_t length = ZrFileLength(m_file);
  if (length <= 0) return RESULT_FAIL;
  struct Ctx {
    CZrAVIFileR* self;
    static size_t Read(void* c, int64_t off, void* buf, size_t size) {
      return static_cast<Ctx*>(c)->self->ReadOwnFileAt(off, buf, size);
    }
  } ctx{this};
  OwnSource src(&Ctx::Read, &ctx, length);
  if (!SeekOwnFile(m_startOffset)) return RESULT_FAIL;

  Layout l;
  WalkFile(src, &l);
  ApplyLayout(l);
  Params p = ParamsOf(l, m_videoWidth, m_videoHeight, m_frameRate, m_audioSampleRate);
  VideoKind kind = p.kind;

  int64_t frames = 0;
  auto never = [] { return false; };
  bool counted = false;
  // Without a main header the picture size comes from the stream.
  bool sized = p.hasAvih;
  if (l.idx1Data >= 0) {
    bool first = true;
    if (!WalkIndex(
            src, l,
            [&](uint32_t tag, uint32_t, int64_t at, uint32_t) {
              if (!IsVideoTag(tag, l.videoTag)) return;
              if (first && kind == KIND_UNKNOWN) kind = KindAt(src, at);
              first = false;
              ++frames;
            },
            never))
      return RESULT_FAIL;
    counted = frames > 0;
  }
  if (!counted) {
    frames = 0;
    WalkChunks(
        src, l, l.firstChunk,
        [&](uint32_t tag, int64_t at, uint32_t size, const uint8_t* payload, size_t n) {
          if (!IsVideoTag(tag, l.videoTag)) return;
          if (frames == 0 && kind == KIND_UNKNOWN) kind = KindOfPayload(payload, n);
          if (!sized && KeyAt(src, at, size, payload, n < size ? n : size, kind == KIND_H265))
            sized = SizeAt(src, at, size, kind, &p);
          ++frames;
        },
        never);
  }
  // Neither an AVI header nor a single chunk: not a recording of this format.
  if (!l.riff && !l.hasHeader && frames == 0) return RESULT_FAIL;
  isH265 = kind == KIND_H265;
  isMJPG = kind == KIND_MJPG;
  desc->fileSize = (uint64_t)length;
  desc->videoCodec = isH265 ? ZR_CODEC_H265 : isMJPG ? ZR_CODEC_JPEG : ZR_CODEC_H264;
  desc->audioCodec = l.hasAudio ? p.audioCodec : 0;
  desc->frameRate = p.rate;
  if (sized) {
    desc->width = (uint16_t)p.width;
    desc->height = (uint16_t)p.height;
  }
  m_videoWidth = p.width;
  m_videoHeight = p.height;
  desc->SetTimeS(&kOrigin, 0);
  TimeLine line;
  ZRTIME end = line.At(frames / (int64_t)p.rate);
  desc->SetTimeE(&end, 0);
  return RESULT_OK;
}
