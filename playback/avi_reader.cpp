#include "avi_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "avi_layout.h"
#include "local_file.h"
#include "zr_aligned_memory.h"
#include "zr_byte_reader.h"
#include "zr_byte_writer.h"
#include "zr_file.h"
#include "zr_frame_record.h"
#include "zr_print.h"
#include "zr_sps.h"

namespace {

constexpr uint32_t kRIFF = kAviTagRiff;
constexpr uint32_t kAVI = ZrFourCC("AVI ");
constexpr uint32_t kAVIX = ZrFourCC("AVIX");
constexpr uint32_t kLIST = kAviTagList;
constexpr uint32_t kHdrl = ZrFourCC("hdrl");
constexpr uint32_t kStrl = ZrFourCC("strl");
constexpr uint32_t kOdml = ZrFourCC("odml");
constexpr uint32_t kDmlh = ZrFourCC("dmlh");
constexpr uint32_t kIndx = ZrFourCC("indx");
constexpr uint32_t kMovi = kAviTagMovi;
constexpr uint32_t kAvih = ZrFourCC("avih");
constexpr uint32_t kStrh = ZrFourCC("strh");
constexpr uint32_t kStrf = ZrFourCC("strf");
constexpr uint32_t kIdx1 = kAviTagIdx1;
constexpr uint32_t kVids = ZrFourCC("vids");
constexpr uint32_t kAuds = ZrFourCC("auds");
constexpr uint32_t kVideoTag = kAviTagVideo;
constexpr uint32_t kAudioTag = kAviTagAudio;

constexpr int64_t kHeaderArea = kAviHeaderArea;  // our writer's header area; data begins behind it
constexpr size_t kMaxHeaderList = 1 << 20; // more "hdrl" than any header needs
constexpr int kTopChunks = 4096;           // top-level chunks walked before giving up
constexpr size_t kKeyBytes = 100;          // parameter sets are looked for this far
constexpr size_t kMaxVideoExtra = 64 * 1024;  // more than any parameter sets need
constexpr size_t kScanRead = 8 + kKeyBytes;
constexpr size_t kIndexBlock = 256 * 1024;  // idx1 is read in blocks of this size
constexpr uint32_t kMaxPayload = ZR_MAX_RECORD_PAYLOAD;
constexpr uint32_t kKeyFrameFlag = kAviKeyFrameFlag;
constexpr uint32_t kDefaultAudioRate = 16000;  // bytes per second of our audio
constexpr ZRTIME kOrigin = ZrPackTime(2000, 1, 1, 0, 0, 0);

// KIND_OTHER: a codec that no packet codec carries (MPEG-4 Part 2, raw
// pictures and the like): its chunks are delivered without a codec.
enum VideoKind { KIND_UNKNOWN, KIND_H264, KIND_H265, KIND_MJPG, KIND_OTHER };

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
    // MPEG-4 Part 2 and older MPEG video, raw and packed pictures, and
    // other codecs that common writers name.
    case ZrFourCC("FMP4"): case ZrFourCC("XVID"): case ZrFourCC("DIVX"): case ZrFourCC("DX50"):
    case ZrFourCC("MP4V"): case ZrFourCC("MP4S"): case ZrFourCC("M4S2"): case ZrFourCC("MPG4"):
    case ZrFourCC("MP42"): case ZrFourCC("MP43"): case ZrFourCC("DIV3"): case ZrFourCC("3IV2"):
    case ZrFourCC("MPEG"): case ZrFourCC("MPG1"): case ZrFourCC("MPG2"): case ZrFourCC("I420"):
    case ZrFourCC("IYUV"): case ZrFourCC("YV12"): case ZrFourCC("YUY2"): case ZrFourCC("UYVY"):
    case ZrFourCC("NV12"): case ZrFourCC("Y800"): case ZrFourCC("VP80"): case ZrFourCC("VP90"):
    case ZrFourCC("AV01"): case ZrFourCC("WMV1"): case ZrFourCC("WMV2"): case ZrFourCC("WMV3"):
    case ZrFourCC("WVC1"): case ZrFourCC("FFV1"): case ZrFourCC("HFYU"): case ZrFourCC("CVID"):
    case ZrFourCC("DVSD"): case ZrFourCC("THEO"): case ZrFourCC("H263"): case ZrFourCC("FLV1"):
      return KIND_OTHER;
    default:
      return KIND_UNKNOWN;
  }
}

// The codec a stream's format names: its handler, else its compression,
// where either is one of those above.
VideoKind KindOfFormat(uint32_t handler, uint32_t compression) {
  VideoKind k = KindOfFourCC(handler);
  if (k == KIND_UNKNOWN) k = KindOfFourCC(compression);
  return k;
}

// A kind still unknown once the first frame was looked at: uncompressed
// pictures where the format says so (compression 0 or 3, RGB; ffmpeg also
// names H.265 so, which the frame shows), else H.264 as before.
VideoKind KindAfterLooking(VideoKind k, bool hasFormat, uint32_t compression) {
  if (k == KIND_UNKNOWN && hasFormat && (compression == 0 || compression == ZrFourCC("\x03\0\0\0")))
    return KIND_OTHER;
  return k;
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
    // An H.265 stream opens with a parameter set, a delimiter or SEI (unit
    // header type 32 to 35 or 39, second byte 01); an H.264 unit header has
    // its top bit clear and a type of 1 to 23. Other start codes (MPEG-4
    // Part 2 begins with 00 00 01 B0) are no codec of these.
    const uint8_t b = (uint8_t)w;
    const unsigned h265Type = (b >> 1) & 0x3F;
    uint8_t next = 0;
    if ((b & 0x81) == 0 && (h265Type == 32 || h265Type == 33 || h265Type == 34 || h265Type == 35 || h265Type == 39) &&
        r.PeekU8(i + 4, &next) && next == 0x01)
      return KIND_H265;
    if ((b & 0x80) == 0 && (b & 0x1F) >= 1 && (b & 0x1F) <= 23) return KIND_H264;
    return KIND_UNKNOWN;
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

// Appends one unit in Annex-B form (a four-byte start code before it).
void AppendUnit(std::vector<uint8_t>* out, const uint8_t* unit, size_t n) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  out->insert(out->end(), kStart, kStart + 4);
  out->insert(out->end(), unit, unit + n);
}

// The length of the unit prefixes that a video format's decoder record
// (avcC, or hvcC for H.265) states, with its parameter sets appended to *sets
// in Annex-B form; 0 when the bytes are no such record (the frames are then
// taken as Annex-B streams).
uint32_t UnitsOfRecord(const std::vector<uint8_t>& rec, bool h265, std::vector<uint8_t>* sets) {
  ZrByteReader r(rec.data(), rec.size());
  uint8_t version = 0;
  if (!r.ReadU8(&version) || version != 1) return 0;
  std::vector<uint8_t> out;
  uint8_t sizeByte = 0;
  if (h265) {
    uint8_t arrays = 0;
    if (!r.Skip(20) || !r.ReadU8(&sizeByte) || !r.ReadU8(&arrays)) return 0;
    for (uint8_t a = 0; a < arrays; ++a) {
      uint8_t type = 0;
      uint16_t count = 0;
      if (!r.ReadU8(&type) || !r.ReadU16BE(&count)) return 0;
      for (uint16_t i = 0; i < count; ++i) {
        uint16_t n = 0;
        if (!r.ReadU16BE(&n) || n == 0 || n > r.Remaining()) return 0;
        AppendUnit(&out, r.Current(), n);
        if (!r.Skip(n)) return 0;
      }
    }
  } else {
    uint8_t count = 0;
    if (!r.Skip(3) || !r.ReadU8(&sizeByte) || !r.ReadU8(&count)) return 0;
    // Sequence parameter sets, then the count of picture parameter sets.
    for (int list = 0; list < 2; ++list) {
      const unsigned n0 = list == 0 ? (count & 0x1F) : count;
      for (unsigned i = 0; i < n0; ++i) {
        uint16_t n = 0;
        if (!r.ReadU16BE(&n) || n == 0 || n > r.Remaining()) return 0;
        // The first byte of a sequence parameter set names it as one.
        if (list == 0 && (r.Current()[0] & 0x1F) != 7) return 0;
        AppendUnit(&out, r.Current(), n);
        if (!r.Skip(n)) return 0;
      }
      if (list == 0 && !r.ReadU8(&count)) return 0;
    }
  }
  if (out.empty()) return 0;
  sets->swap(out);
  return (uint32_t)(sizeByte & 3) + 1;
}

// A frame of length-prefixed units in Annex-B form, appended to *out; false
// when the lengths do not add up to the frame (damage, or a frame that is
// Annex-B after all).
bool AppendAnnexB(const uint8_t* p, size_t n, uint32_t lengthSize, std::vector<uint8_t>* out) {
  ZrByteReader r(p, n);
  while (r.Remaining() > 0) {
    uint32_t len = 0;
    if (!r.ReadUBE(lengthSize, &len)) return false;
    if (len == 0 || len > r.Remaining()) return false;
    AppendUnit(out, r.Current(), len);
    if (!r.Skip(len)) return false;
  }
  return true;
}

// Whether a frame of length-prefixed units holds a picture that starts a
// stream: an IDR slice (H.264) or an IRAP picture (H.265).
bool LengthPrefixedKey(const uint8_t* p, size_t n, uint32_t lengthSize, bool h265) {
  ZrByteReader r(p, n);
  while (r.Remaining() > lengthSize) {
    uint32_t len = 0;
    if (!r.ReadUBE(lengthSize, &len)) return false;
    uint8_t head = 0;
    if (len == 0 || !r.PeekU8(0, &head)) return false;
    const unsigned type = h265 ? (head >> 1) & 0x3F : head & 0x1F;
    if (h265 ? type >= 16 && type <= 23 : type == 5) return true;
    if (h265 ? type < 32 : type >= 1 && type <= 5) return false;  // another picture
    if (!r.Skip(len)) return false;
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

// A tag that chunks inside movi data carry: a stream's chunk (two digits,
// two letters), a list, padding or an index. Other letters met while the
// next chunk is looked for behind damage are bytes of a payload.
bool IsMoviChunkTag(uint32_t t) {
  const uint8_t a = (uint8_t)(t >> 24), b = (uint8_t)(t >> 16);
  if (a >= '0' && a <= '9' && b >= '0' && b <= '9') return true;
  if ((t >> 16) == ((uint32_t)'i' << 8 | 'x')) return true;
  return t == ZrFourCC("LIST") || t == ZrFourCC("RIFF") || t == ZrFourCC("JUNK") || t == ZrFourCC("idx1") ||
         t == ZrFourCC("indx");
}

uint32_t StreamTag(int stream, char a, char b) {
  return ((uint32_t)('0' + stream / 10 % 10) << 24) | ((uint32_t)('0' + stream % 10) << 16) |
         ((uint32_t)(uint8_t)a << 8) | (uint32_t)(uint8_t)b;
}

uint32_t WholeFps(double fps) { return fps >= 1 && fps < 100000 ? (uint32_t)(fps + 0.5) : 1; }

// Frames per second from the main header; below one frame per second (no
// value, or more than a second per frame) the file is taken as 25.
uint32_t RateOf(uint32_t usPerFrame) {
  int32_t us = (int32_t)usPerFrame;
  int32_t rate = us > 0 ? 1000000 / us : 0;
  return rate >= 1 ? (uint32_t)rate : 25u;
}

// a * b / c rounded to the nearest whole number (halves up), without
// overflowing for the counts and time bases of a file. c is not 0.
uint64_t MulDivRound(uint64_t a, uint64_t b, uint64_t c) {
#if defined(__SIZEOF_INT128__)
  unsigned __int128 p = (unsigned __int128)a * b;
  unsigned __int128 q = (p + c / 2) / c;
  return q > (unsigned __int128)UINT64_MAX ? UINT64_MAX : (uint64_t)q;
#else
  long double q = (long double)a * (long double)b / (long double)c + 0.5L;
  return q >= 1.8e19L ? UINT64_MAX : (uint64_t)q;
#endif
}

}  // namespace

struct CZrAVIFileR::Layout {
  bool riff = false;            // a RIFF "AVI " form was walked and its movi list found
  bool hasHeader = false;       // a header list (or the fixed header area) was read
  int64_t moviTag = kAviMoviTagAt;  // offset of the "movi" tag; idx1 offsets count from it
  int64_t firstChunk = kAviHeaderArea;  // first byte of the movi data
  int64_t moviEnd = INT64_MAX;  // end of the movi data; INT64_MAX while unknown
  int64_t idx1Data = -1;        // first index entry; -1 without an index
  int64_t idx1Size = 0;         // index bytes the file holds
  bool hasAvih = false;
  uint32_t usPerFrame = 0, width = 0, height = 0;
  bool hasVideo = false, hasVideoFormat = false;
  uint32_t handler = 0, compression = 0;
  // What the video format holds behind its picture header: an avcC or
  // hvcC record where the frames are length-prefixed units (ffmpeg copying
  // H.264 from MP4 or MKV), at most kMaxVideoExtra bytes.
  std::vector<uint8_t> videoExtra;
  uint32_t videoTag = kVideoTag, audioTag = kAudioTag;
  bool hasAudio = false, hasAudioFormat = false;
  uint32_t sampleRate = 0, avgBytes = 0;
  uint16_t channels = 0, blockAlign = 0, bits = 0;
  uint16_t formatTag = 1;  // of the audio format; PCM when the header has none
  // Time bases of the stream headers (0 when the header has none), their
  // lengths, and the frame count of the main and the extended header.
  uint32_t videoScale = 0, videoRate = 0, videoLength = 0;
  uint32_t audioScale = 0, audioRate = 0, audioSampleSize = 0;
  uint32_t avihFrames = 0, dmlhFrames = 0;
  // The movi data of every RIFF part, in file order: [first chunk, end).
  // The first is that of the RIFF "AVI " form, the others those of the
  // "AVIX" parts of a file beyond the first gigabyte.
  struct Range {
    int64_t start, end;
  };
  std::vector<Range> movi;
  // The standard index chunks that the super indexes of the video and the
  // audio stream name ("indx"): file offsets of "ix##" chunks.
  std::vector<int64_t> videoIx, audioIx;
  int64_t recordedAtMs = 0;  // from ICRD, else IDIT; 0 when neither
  bool recordedFromIcrd = false;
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

// The "ix##" chunks a super index names ("indx" of index type 0, entries
// of 16 bytes: file offset, size, duration).
void ParseSuperIndex(ZrByteReader body, std::vector<int64_t>* out) {
  uint16_t longs = 0;
  uint8_t subType = 0, type = 0;
  uint32_t inUse = 0;
  if (!body.ReadU16LE(&longs) || !body.ReadU8(&subType) || !body.ReadU8(&type) || !body.ReadU32LE(&inUse) ||
      !body.Skip(16) || type != 0 || longs != 4)
    return;
  out->clear();
  for (uint32_t i = 0; i < inUse && body.Remaining() >= 16; ++i) {
    uint64_t off = 0;
    uint32_t size = 0, duration = 0;
    if (!body.ReadU64LE(&off) || !body.ReadU32LE(&size) || !body.ReadU32LE(&duration)) break;
    if (off != 0 && off < (uint64_t)INT64_MAX) out->push_back((int64_t)off);
  }
}

// A recording time from an "IDIT" or "ICRD" text; ICRD (with milliseconds)
// wins over IDIT.
void TakeRecordedTime(ZrByteReader body, bool icrd, Layout* l) {
  if (l->recordedFromIcrd && !icrd) return;
  char text[64];
  size_t n = body.Remaining() < sizeof text ? body.Remaining() : sizeof text;
  if (!body.ReadBytes(text, n)) return;
  size_t len = 0;
  while (len < n && text[len] != 0) ++len;
  int64_t ms = 0;
  if (AviParseRecordedTime(text, len, &ms) && ms > 0) {
    l->recordedAtMs = ms;
    l->recordedFromIcrd = icrd;
  }
}

void ParseInfoList(ZrByteReader list, Layout* l) {
  while (list.Remaining() >= 8) {
    uint32_t tag = 0, size = 0;
    if (!list.ReadFourCC(&tag) || !list.ReadU32LE(&size)) break;
    ZrByteReader body = list.ChildClamped(size);
    if (size & 1) (void)list.Skip(1);
    if (tag == kAviTagIcrd) TakeRecordedTime(body, true, l);
  }
}

void ParseStreamList(ZrByteReader list, int stream, Layout* l) {
  uint32_t type = 0, handler = 0, scale = 0, rate = 0, length = 0, sampleSize = 0;
  std::vector<int64_t> ix;
  while (list.Remaining() >= 8) {
    uint32_t tag = 0, size = 0;
    if (!list.ReadFourCC(&tag) || !list.ReadU32LE(&size)) break;
    ZrByteReader body = list.ChildClamped(size);
    if (size & 1) (void)list.Skip(1);
    if (tag == kStrh) {
      if (!body.ReadFourCC(&type)) type = 0;
      if (!body.ReadFourCC(&handler)) handler = 0;
      if (!body.PeekU32LE(20 - 8, &scale) || !body.PeekU32LE(24 - 8, &rate)) scale = rate = 0;
      if (!body.PeekU32LE(32 - 8, &length)) length = 0;
      if (!body.PeekU32LE(44 - 8, &sampleSize)) sampleSize = 0;
    } else if (tag == kIndx) {
      ParseSuperIndex(body, &ix);
    } else if (tag == kStrf && type == kVids && !l->hasVideo) {
      l->hasVideo = l->hasVideoFormat = true;
      l->handler = handler;
      l->videoTag = StreamTag(stream, 'd', 'c');
      if (!body.PeekU32BE(16, &l->compression)) l->compression = 0;
      if (body.Skip(40) && body.Remaining() > 0 && body.Remaining() <= kMaxVideoExtra)
        l->videoExtra.assign(body.Current(), body.Current() + body.Remaining());
      l->videoScale = scale;
      l->videoRate = rate;
      l->videoLength = length;
    } else if (tag == kStrf && type == kAuds && !l->hasAudioFormat) {
      l->hasAudio = l->hasAudioFormat = true;
      l->audioTag = StreamTag(stream, 'w', 'b');
      if (!body.ReadU16LE(&l->formatTag) || !body.ReadU16LE(&l->channels) || !body.ReadU32LE(&l->sampleRate) ||
          !body.ReadU32LE(&l->avgBytes) || !body.ReadU16LE(&l->blockAlign) || !body.ReadU16LE(&l->bits))
        l->bits = 0;
      l->audioScale = scale;
      l->audioRate = rate;
      l->audioSampleSize = sampleSize;
    }
  }
  if (type == kVids && !l->hasVideo) {
    // A video stream without a format still names its chunks.
    l->hasVideo = true;
    l->handler = handler;
    l->videoTag = StreamTag(stream, 'd', 'c');
    l->videoScale = scale;
    l->videoRate = rate;
    l->videoLength = length;
  } else if (type == kAuds && !l->hasAudio) {
    l->hasAudio = true;
    l->audioTag = StreamTag(stream, 'w', 'b');
    l->audioScale = scale;
    l->audioRate = rate;
    l->audioSampleSize = sampleSize;
  }
  if (type == kVids && l->videoTag == StreamTag(stream, 'd', 'c') && l->videoIx.empty()) l->videoIx = ix;
  if (type == kAuds && l->audioTag == StreamTag(stream, 'w', 'b') && l->audioIx.empty()) l->audioIx = ix;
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
      if (!body.PeekU32LE(16, &l->avihFrames)) l->avihFrames = 0;
    } else if (tag == kAviTagIdit) {
      TakeRecordedTime(body, false, l);
    } else if (tag == kLIST) {
      uint32_t type = 0;
      if (!body.ReadFourCC(&type)) continue;
      if (type == kStrl && stream < 100) {
        ParseStreamList(body, stream++, l);
      } else if (type == kOdml) {
        uint32_t t = 0, n = 0, frames = 0;
        if (body.ReadFourCC(&t) && body.ReadU32LE(&n) && t == kDmlh && body.PeekU32LE(0, &frames))
          l->dmlhFrames = frames;
      } else if (type == kAviTagInfo) {
        ParseInfoList(body, l);
      }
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
    } else if (tag == kAviTagIdit || tag == kAviTagIcrd) {
      // Also the time a segment still open (or never finished) holds.
      uint32_t size = 0;
      if (r.PeekU32LE(i + 4, &size) && size <= 64 && size <= n - (i + 8))
        TakeRecordedTime(ZrByteReader(bytes + i + 8, size), tag == kAviTagIcrd, l);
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

// Where the chunk after the one at `at` begins: behind its padding byte when
// it has an odd size, or right behind it where only that holds a chunk tag
// (writers that do not pad, as ours does not).
int64_t NextChunk(Source& src, int64_t at, uint32_t size) {
  const int64_t end = at + 8 + (int64_t)size;
  if ((size & 1) == 0) return end;
  uint8_t t[5];
  ZrByteReader r(t, src.ReadAt(end, t, 5));
  uint32_t unpadded = 0, padded = 0;
  if (r.PeekU32BE(0, &unpadded) && IsFourCC(unpadded) && (!r.PeekU32BE(1, &padded) || !IsFourCC(padded)))
    return end;
  return end + 1;
}

// The layout of a file: the RIFF chunks walked from the start, with the
// fixed places of our writer's layout as the fallback.
void WalkFile(Source& src, Layout* l) {
  const int64_t length = src.length;
  uint8_t head[12];
  bool moviFound = false;
  std::vector<Layout::Range> extra;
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
          } else if (type == kAviTagInfo && size >= 4) {
            uint8_t info[4096];
            size_t read = src.ReadAt(p + 12, info, size - 4 < sizeof info ? (size_t)size - 4 : sizeof info);
            ParseInfoList(ZrByteReader(info, read), l);
          }
        } else if (tag == kAviTagIdit && size <= 64) {
          uint8_t text[64];
          size_t read = src.ReadAt(p + 8, text, size);
          TakeRecordedTime(ZrByteReader(text, read), false, l);
        } else if (tag == kIdx1 && l->idx1Data < 0) {
          TakeIndexAt(src, p, l);
        } else if (tag == kRIFF && moviFound && got >= 12 && cr.ReadFourCC(&type) && type == kAVIX) {
          // A further part of a file beyond the first gigabyte: its movi list.
          const int64_t partEnd = size >= 4 ? p + 8 + (int64_t)size : length;
          bool open = false;
          for (int64_t q = p + 12; q <= partEnd - 12 && q <= length - 12;) {
            uint8_t pc[12];
            ZrByteReader pr(pc, src.ReadAt(q, pc, 12));
            uint32_t ptag = 0, psize = 0, ptype = 0;
            if (!pr.ReadFourCC(&ptag) || !pr.ReadU32LE(&psize) || !IsFourCC(ptag)) break;
            if (ptag == kLIST && pr.ReadFourCC(&ptype) && ptype == kMovi) {
              const bool whole = psize >= 4 && size >= 4;
              extra.push_back({q + 12, whole ? q + 8 + (int64_t)psize : INT64_MAX});
              open = !whole;
              break;
            }
            q = NextChunk(src, q, psize);
          }
          // A part still being written goes on to the end of the file.
          if (open || size < 4) break;
        }
        p = NextChunk(src, p, size);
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
    l->movi.push_back({l->firstChunk, l->moviEnd});
    for (const Layout::Range& r : extra)
      if (r.start >= l->movi.back().end) l->movi.push_back(r);
    return;
  }
  // Our writer's fixed places: "LIST" size "movi" at 2036, the index behind
  // the movi data.
  uint8_t m[12];
  if (src.ReadAt(kAviMoviListAt, m, 12) == 12) {
    ZrByteReader mr(m, 12);
    uint32_t tag = 0, size = 0, type = 0;
    if (mr.ReadFourCC(&tag) && mr.ReadU32LE(&size) && mr.ReadFourCC(&type) && tag == kLIST && type == kMovi) {
      if ((int32_t)size >= 4) {
        l->moviEnd = (kHeaderArea - 4) + (int64_t)size;
        TakeIndexAt(src, l->moviEnd, l);
      }
    }
  }
  l->movi.push_back({l->firstChunk, l->moviEnd});
}

// Derived from a layout: what the reader's fields take.
struct Params {
  uint32_t rate = 25, width = 1920, height = 1080;  // rate: whole frames per second
  // Video frame n lies n x frameScale / frameRate seconds after the start.
  uint32_t frameScale = 1, frameRate = 25;
  bool hasAvih = false;
  VideoKind kind = KIND_UNKNOWN;
  // Frames of length-prefixed units (1 to 4 bytes), 0 for Annex-B frames;
  // the record's parameter sets in Annex-B form.
  uint32_t unitLength = 0;
  std::vector<uint8_t> parameterSets;
  uint32_t sampleRate = 8000, channels = 1, bits = 16;
  uint8_t audioCodec = ZR_CODEC_PCM16;
  bool audioPlayed = true;  // false: a format no packet codec carries; its chunks are skipped
  uint16_t formatTag = 1;
  // Audio units (bytes, or chunks where byChunk) before a chunk, times
  // unitScale / unitRate seconds, are its time.
  bool byChunk = false;
  uint32_t unitScale = 1, unitRate = kDefaultAudioRate;
};

// The packet codec of a wave format tag; false for a format that no packet
// codec carries (MP3, ADPCM and the like).
bool AudioCodecOf(uint16_t formatTag, uint16_t bits, uint8_t* codec) {
  switch (formatTag) {
    case 0x0001: *codec = ZR_CODEC_PCM16; return true;
    // The extensible format of PCM streams with more channels.
    case 0xFFFE: *codec = ZR_CODEC_PCM16; return bits == 16;
    case 0x0006: *codec = ZR_CODEC_G711A; return true;
    case 0x0007: *codec = ZR_CODEC_G711U; return true;
    case 0x00FF: case 0x1610: case 0x706D: *codec = ZR_CODEC_AAC; return true;
    default: return false;
  }
}

// A stream header's time base, when it names a rate between one frame in ten
// seconds and 10,000 per second.
bool UsableBase(uint32_t scale, uint32_t rate) {
  return scale > 0 && rate > 0 && (uint64_t)rate * 10 >= scale && (uint64_t)rate <= (uint64_t)scale * 10000;
}

Params ParamsOf(const Layout& l, uint32_t width, uint32_t height, uint32_t rate, uint32_t sampleRate) {
  Params p;
  p.width = width;
  p.height = height;
  p.rate = rate;
  p.frameScale = 1;
  p.frameRate = rate >= 1 ? rate : 25;
  p.sampleRate = sampleRate;
  if (l.hasAvih) {
    p.hasAvih = true;
    p.rate = RateOf(l.usPerFrame);
    p.width = l.width;
    // Bottom-up and top-down pictures have the same size.
    p.height = (int32_t)l.height < 0 ? (uint32_t)(-(int64_t)(int32_t)l.height) : l.height;
    p.frameScale = 1;
    p.frameRate = p.rate;
    // The main header's exact frame duration where it names a rate of one
    // frame per second or more.
    if ((int32_t)l.usPerFrame > 0 && l.usPerFrame <= 1000000) {
      p.frameScale = l.usPerFrame;
      p.frameRate = 1000000;
    }
  }
  // The video stream's own time base is exact (29.97 is 1001 / 30000) and
  // is what other players take.
  if (UsableBase(l.videoScale, l.videoRate)) {
    p.frameScale = l.videoScale;
    p.frameRate = l.videoRate;
  }
  p.kind = KindOfFormat(l.handler, l.compression);
  if (p.kind == KIND_H264 || p.kind == KIND_H265 || p.kind == KIND_UNKNOWN)
    p.unitLength = UnitsOfRecord(l.videoExtra, p.kind == KIND_H265, &p.parameterSets);
  if (l.hasAudioFormat) {
    const uint32_t rateIn = l.sampleRate;
    p.sampleRate = rateIn < 4000 || rateIn > 48000 ? 8000 : rateIn;
    p.channels = l.channels >= 1 && l.channels <= 16 ? l.channels : 1;
    p.bits = l.bits == 8 || l.bits == 16 || l.bits == 24 || l.bits == 32 ? l.bits : 16;
    p.formatTag = l.formatTag;
    p.audioPlayed = AudioCodecOf(l.formatTag, l.bits, &p.audioCodec);
    // The clock runs at the header's true rate, not at the capped one: a
    // G.711 sample is one byte, and an AAC chunk one frame of 1024 samples.
    const uint32_t sampleBytes = p.audioCodec == ZR_CODEC_PCM16 ? p.bits / 8 : 1;
    uint64_t bps = (uint64_t)rateIn * p.channels * sampleBytes;
    if (bps == 0 || bps > 0xFFFFFFFFu) bps = l.avgBytes;
    p.unitScale = 1;
    p.unitRate = bps > 0 ? (uint32_t)bps : kDefaultAudioRate;
    if (p.audioCodec == ZR_CODEC_AAC && p.audioPlayed) {
      p.byChunk = true;
      if (l.audioSampleSize == 0 && UsableBase(l.audioScale, l.audioRate)) {
        p.unitScale = l.audioScale;
        p.unitRate = l.audioRate;
      } else if (rateIn >= 1000 && rateIn <= 192000) {
        p.unitScale = 1024;
        p.unitRate = rateIn;
      } else {
        p.byChunk = false;
      }
    }
  }
  return p;
}

// A block of the index read, page-aligned (the system copies file data
// fastest into aligned memory).
struct AlignedBlock {
  explicit AlignedBlock(size_t n) : bytes(static_cast<uint8_t*>(ZrAlignedAlloc(4096, n))) {}
  ~AlignedBlock() { ZrAlignedFree(bytes); }
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;
  uint8_t* bytes;
};

// What entry offsets of idx1 count from: the "movi" tag, or (some writers)
// the start of the file. The first entry's chunk tells which.
int64_t IndexBase(Source& src, const Layout& l, uint32_t tag, uint32_t off) {
  uint8_t t[4] = {};
  uint32_t at = 0;
  ZrByteReader tr(t, 4);
  if (src.ReadAt(l.moviTag + off, t, 4) < 4 || !tr.PeekU32BE(0, &at) || at != tag) {
    ZrByteReader tr2(t, 4);
    if (src.ReadAt(off, t, 4) == 4 && tr2.PeekU32BE(0, &at) && at == tag) return 0;
  }
  return l.moviTag;
}

// Calls each(tag, flags, chunkOffset, size) for the entries of idx1, chunk
// offsets already made absolute. The index is read in blocks, so its size
// bounds nothing but the reading time. False when abort asked to stop or no
// block could be had.
template <class Each, class Abort>
bool WalkIndex(Source& src, const Layout& l, Each each, Abort abort) {
  AlignedBlock block(kIndexBlock);
  if (!block.bytes) return false;
  int64_t base = -1;  // what entry offsets count from
  for (int64_t done = 0; done + 16 <= l.idx1Size;) {
    if (abort()) return false;
    int64_t n = l.idx1Size - done;
    if (n > (int64_t)kIndexBlock) n = (int64_t)kIndexBlock;
    n -= n % 16;
    size_t got = src.ReadAt(l.idx1Data + done, block.bytes, (size_t)n);
    got -= got % 16;
    if (got == 0) break;
    done += (int64_t)got;
    ZrByteReader r(block.bytes, got);
    while (r.Remaining() >= 16) {
      AviIndexEntry e;
      if (!AviReadIndexEntry(r, &e)) break;
      if (!IsVideoTag(e.tag, l.videoTag) && e.tag != l.audioTag) continue;
      if (base < 0) base = IndexBase(src, l, e.tag, e.offset);
      each(e.tag, e.flags, base + (int64_t)e.offset, e.size);
    }
  }
  return true;
}

// The share of the first video entries of idx1 that hold a picture. A
// writer that keeps a finer time base than the frames (ffmpeg copying out
// of MP4: 1/50 s for 25 fps) puts an empty chunk between pictures; the
// pictures per second are then the header's rate times that share. 1 when
// the index shows none or is not there.
double PictureShare(Source& src, const Layout& l) {
  if (l.idx1Data < 0 || l.idx1Size < 16) return 1.0;
  uint8_t buf[64 * 16];
  const size_t want = l.idx1Size < (int64_t)sizeof buf ? (size_t)l.idx1Size : sizeof buf;
  const size_t got = src.ReadAt(l.idx1Data, buf, want);
  ZrByteReader r(buf, got - got % 16);
  uint32_t video = 0, shown = 0;
  while (r.Remaining() >= 16) {
    AviIndexEntry e;
    if (!AviReadIndexEntry(r, &e)) break;
    if (!IsVideoTag(e.tag, l.videoTag)) continue;
    ++video;
    if (e.size > 0) ++shown;
  }
  return video >= 8 && shown > 0 && shown * 4 < video * 3 ? (double)shown / video : 1.0;
}

// One entry of a standard index chunk, made absolute.
struct OdmlEntry {
  int64_t chunk;  // file offset of the chunk head
  uint32_t size;
  bool key;
};

// Appends the entries of the "ix##" chunks at the given offsets. False when
// one of them cannot be read or is no standard index of frames.
template <class Abort>
bool ReadStandardIndexes(Source& src, std::vector<int64_t> chunks, std::vector<OdmlEntry>* out, Abort abort) {
  AlignedBlock block(kIndexBlock);
  if (!block.bytes) return false;
  // Each index chunk once, and no more entries than the file has room for
  // chunks: a super index that names one chunk over and over, or entries
  // beyond what the file holds, cost no more than the file's size.
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  const uint64_t most = (uint64_t)src.length / 16 + 1024;
  for (int64_t at : chunks) {
    if (abort()) return false;
    uint8_t h[32];
    ZrByteReader hr(h, src.ReadAt(at, h, sizeof h));
    uint32_t tag = 0, size = 0, inUse = 0, chunkId = 0;
    uint16_t longs = 0;
    uint8_t subType = 0, type = 0;
    uint64_t base = 0;
    if (!hr.ReadFourCC(&tag) || !hr.ReadU32LE(&size) || !hr.ReadU16LE(&longs) || !hr.ReadU8(&subType) ||
        !hr.ReadU8(&type) || !hr.ReadU32LE(&inUse) || !hr.ReadFourCC(&chunkId) || !hr.ReadU64LE(&base))
      return false;
    // Index type 1: an index of chunks, two 32-bit numbers per entry.
    if (type != 1 || longs != 2 || base >= (uint64_t)INT64_MAX) return false;
    uint64_t left = (uint64_t)inUse * 8;
    if (size < 24 || left > size - 24 || out->size() + inUse > most) return false;
    int64_t from = at + 32;
    while (left > 0) {
      size_t want = left < kIndexBlock ? (size_t)left : kIndexBlock;
      size_t got = src.ReadAt(from, block.bytes, want);
      got -= got % 8;
      if (got == 0) return false;
      ZrByteReader r(block.bytes, got);
      while (r.Remaining() >= 8) {
        uint32_t off = 0, sz = 0;
        if (!r.ReadU32LE(&off) || !r.ReadU32LE(&sz)) break;
        // The offset names the chunk's data, behind its 8-byte head; the
        // top bit of the size marks a frame that is not a key frame.
        const int64_t data = (int64_t)base + (int64_t)off;
        if (data >= 8 && data <= src.length) out->push_back({data - 8, sz & 0x7FFFFFFFu, (sz & 0x80000000u) == 0});
      }
      from += (int64_t)got;
      left -= got;
    }
  }
  return true;
}

// The index of a file with further RIFF parts, from the standard index
// chunks of its super indexes: calls each(tag, flags, chunkOffset, size) as
// WalkIndex does, video and audio merged in file order. False when the
// video stream has no super index or one of its chunks cannot be read.
template <class Each, class Abort>
bool WalkOdmlIndex(Source& src, const Layout& l, Each each, Abort abort) {
  if (l.videoIx.empty()) return false;
  std::vector<OdmlEntry> video, audio;
  if (!ReadStandardIndexes(src, l.videoIx, &video, abort)) return false;
  if (!l.audioIx.empty() && !ReadStandardIndexes(src, l.audioIx, &audio, abort)) audio.clear();
  // In file order, as the frame index is kept, whatever order the index chunks gave.
  auto byOffset = [](const OdmlEntry& x, const OdmlEntry& y) { return x.chunk < y.chunk; };
  std::stable_sort(video.begin(), video.end(), byOffset);
  std::stable_sort(audio.begin(), audio.end(), byOffset);
  size_t a = 0;
  for (const OdmlEntry& v : video) {
    for (; a < audio.size() && audio[a].chunk < v.chunk; ++a) each(l.audioTag, 0u, audio[a].chunk, audio[a].size);
    each(l.videoTag, v.key ? kKeyFrameFlag : 0u, v.chunk, v.size);
  }
  for (; a < audio.size(); ++a) each(l.audioTag, 0u, audio[a].chunk, audio[a].size);
  return !video.empty();
}

// Calls each(tag, chunkOffset, size, payloadStart, payloadBytes) for the
// chunks of the movi data from `from` on, reading only their heads and the
// first bytes of their payloads. Stops at the end of the data and before a
// chunk that the file does not hold whole yet.
template <class Each, class Abort>
bool WalkChunksOf(Source& src, const Layout& l, int64_t from, int64_t moviEnd, Each each, Abort abort) {
  const int64_t end = moviEnd < src.length ? moviEnd : src.length;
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
    if (IsFourCC(tag) && IsMoviChunkTag(tag) && !IsVideoTag(tag, l.videoTag) && tag != l.audioTag) {
      // Another chunk (an index, padding, another stream): over it whole,
      // so that nothing inside it is taken for a chunk.
      if ((int64_t)size <= end - (p + 8)) {
        p += 8 + (int64_t)size;
        continue;
      }
      // Within the movi data but not whole yet: the end of what is written.
      if (size <= kMaxPayload && (int64_t)size <= moviEnd - (p + 8)) break;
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

// WalkChunksOf over the movi data of every RIFF part.
template <class Each, class Abort>
bool WalkChunks(Source& src, const Layout& l, Each each, Abort abort) {
  for (const Layout::Range& range : l.movi)
    if (!WalkChunksOf(src, l, range.start, range.end, each, abort)) return false;
  return true;
}

}  // namespace

namespace {

// Milliseconds since 1970 of the fixed line's start, 2000-01-01 00:00:00
// local time.
int64_t OriginMs() { return CZrTime(kOrigin, 0).GetTime64() * 1000; }

// The URL without its "&clock=..." keys (the framework takes a file name up
// to the next key it knows); *recorded tells whether one asked for the
// recorded clock.
std::string WithoutClockKey(const char* text, bool* recorded) {
  *recorded = false;
  std::string s = text ? text : "";
  for (size_t at; (at = s.find("&clock=")) != std::string::npos;) {
    size_t end = s.find('&', at + 1);
    if (end == std::string::npos) end = s.size();
    *recorded = s.compare(at + 7, end - (at + 7), "recorded") == 0;
    s.erase(at, end - at);
  }
  return s;
}

}  // namespace

CZrAVIFileR::CZrAVIFileR()
    : isH265(0),
      isMJPG(0),
      m_videoTag(kVideoTag),
      m_audioTag(kAudioTag),
      m_frameScale(1),
      m_frameTicks(25),
      m_fps(25),
      m_audioChannels(1),
      m_audioCodec(ZR_CODEC_PCM16),
      m_audioPlayed(true),
      m_audioSkipSaid(false),
      m_audioFormatTag(1),
      m_audioByChunk(false),
      m_audioUnitScale(1),
      m_audioUnitRate(kDefaultAudioRate),
      m_nextFrame(0),
      m_audioUnits(0),
      m_keysFromIndex(false),
      m_recordedAtMs(0),
      m_recordedClock(false),
      m_lineMs(0),
      m_chunkAt(-1),
      m_videoOther(false),
      m_videoOtherSaid(false),
      m_videoOtherFourCC(0),
      m_unitLength(0) {
  m_recordFamily = RECORD_FAMILY_AVI;
  m_buffer = static_cast<uint8_t*>(calloc(1, 8));
  videoClock.Empty();
  audioClock.Empty();
}

CZrAVIFileR::~CZrAVIFileR() {}

int CZrAVIFileR::ParseUrl(const char* text) {
  bool recorded = false;
  const std::string clean = WithoutClockKey(text, &recorded);
  const int r = IZrLocalFileR::ParseUrl(text ? clean.c_str() : nullptr);
  m_recordedClock = recorded;
  return r;
}

int CZrAVIFileR::OpenFile() {
  CZrGuard g(m_readerLock);
  isH265 = 0;
  isMJPG = 0;
  m_videoOther = false;
  m_videoOtherSaid = false;
  m_unitLength = 0;
  m_parameterSets.clear();
  videoClock.SetTime(kOrigin, 0);
  audioClock.SetTime(kOrigin, 0);
  m_videoTag = kVideoTag;
  m_audioTag = kAudioTag;
  m_movi.clear();
  m_frameScale = 1;
  m_frameTicks = 25;
  m_fps = 25;
  m_audioChannels = 1;
  m_audioCodec = ZR_CODEC_PCM16;
  m_audioPlayed = true;
  m_audioSkipSaid = false;
  m_audioFormatTag = 1;
  m_audioByChunk = false;
  m_audioUnitScale = 1;
  m_audioUnitRate = kDefaultAudioRate;
  m_nextFrame = 0;
  m_audioUnits = 0;
  m_recordAudio.clear();
  m_keysFromIndex = false;
  m_recordedAtMs = 0;
  m_lineMs = OriginMs();
  m_videoLine = CZrTimeLine();
  m_audioLine = CZrTimeLine();
  m_chunkAt = -1;
  return IZrLocalFileR::OpenFile();
}

void CZrAVIFileR::ApplyLayout(const Layout& l) {
  Params p = ParamsOf(l, m_videoWidth, m_videoHeight, m_frameRate, m_audioSampleRate);
  m_frameRate = p.rate;
  m_videoWidth = p.width;
  m_videoHeight = p.height;
  m_frameScale = p.frameScale;
  m_frameTicks = p.frameRate;
  m_fps = (float)((double)p.frameRate / (double)p.frameScale);
  m_audioSampleRate = p.sampleRate;
  m_audioBits = p.bits;
  m_audioChannels = p.channels;
  m_audioCodec = p.audioCodec;
  m_audioPlayed = p.audioPlayed;
  m_audioFormatTag = p.formatTag;
  m_audioByChunk = p.byChunk;
  m_audioUnitScale = p.unitScale;
  m_audioUnitRate = p.unitRate;
  m_unitLength = p.unitLength;
  m_parameterSets = p.parameterSets;
  m_videoOther = p.kind == KIND_OTHER;
  m_videoOtherFourCC = l.handler ? l.handler : l.compression;
  m_videoTag = l.videoTag;
  m_audioTag = l.audioTag;
  m_movi.clear();
  for (const Layout::Range& r : l.movi) m_movi.emplace_back(r.start, r.end);
  m_recordedAtMs = l.recordedAtMs;
  m_lineMs = m_recordedClock && l.recordedAtMs > 0 ? l.recordedAtMs : OriginMs();
}

int64_t CZrAVIFileR::FrameMs(int64_t n) const {
  if (n <= 0) return 0;
  return (int64_t)MulDivRound((uint64_t)n, (uint64_t)m_frameScale * 1000u, m_frameTicks);
}

int64_t CZrAVIFileR::AudioMs(uint64_t units) const {
  return (int64_t)MulDivRound(units, (uint64_t)m_audioUnitScale * 1000u, m_audioUnitRate);
}

int CZrAVIFileR::RecordAt(int64_t chunk) const {
  if (!m_indexed) return -1;
  int lo = 0, hi = m_index.GetCount() - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int64_t off = m_index.At(mid)->offset;
    if (off == chunk) return mid;
    if (off < chunk)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

bool CZrAVIFileR::InMovi(int64_t* at, int64_t* end) const {
  if (m_movi.empty()) {
    *end = INT64_MAX;
    return true;
  }
  for (const auto& r : m_movi) {
    if (*at < r.first) *at = r.first;
    if (*at < r.second - 7) {
      *end = r.second;
      return true;
    }
  }
  return false;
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

  // Index records carry the times that linear play gives their frames.
  CZrTimeLine line;
  const int64_t lineMs = m_recordedClock && l.recordedAtMs > 0 ? l.recordedAtMs : OriginMs();
  const uint64_t frameUnit = (uint64_t)p.frameScale * 1000u;
  std::vector<uint64_t> recordAudio;
  uint64_t audioUnits = 0;
  bool failed = false;
  int64_t frames = 0;
  auto abort = [&] { return m_abort.load() != 0; };
  auto addChunk = [&](uint32_t tag, int64_t at, uint32_t size, bool key) {
    if (tag == l.audioTag) {
      audioUnits += p.byChunk ? 1 : size;
      return;
    }
    if (key || kind == KIND_MJPG) {
      ZrIndexRecord rec;
      rec.offset = at;
      rec.size = size;
      rec.frame = frames;
      rec.rate = 0;
      const CZrTime t = line.AtCalendar(lineMs + (int64_t)MulDivRound((uint64_t)frames, frameUnit, p.frameRate));
      rec.time = t.GetTime();
      rec.millisecond = t.millisecond;
      rec.type = 0;
      if (!failed && !m_index.Append(rec)) failed = true;
      if (!failed) {
        try {
          recordAudio.push_back(audioUnits);
        } catch (const std::bad_alloc&) {
          failed = true;
        }
      }
    }
    ++frames;
  };

  bool fromIndex = false;
  bool first = true;
  auto fromEntry = [&](uint32_t tag, uint32_t flags, int64_t at, uint32_t size) {
    if (IsVideoTag(tag, l.videoTag)) {
      if (first && kind == KIND_UNKNOWN) kind = KindAt(src, at);
      first = false;
      // The key-frame flag alone: other flags (GStreamer sets the
      // two-character-code flag on every entry) say nothing of it.
      addChunk(l.videoTag, at, size, (flags & kKeyFrameFlag) != 0);
    } else if (tag == l.audioTag) {
      addChunk(tag, at, size, false);
    }
  };
  // A file with further RIFF parts: idx1 holds the first part alone, the
  // standard index chunks hold all of them.
  if (l.movi.size() > 1 && WalkOdmlIndex(src, l, fromEntry, abort)) {
    fromIndex = !failed && frames > 0;
    if (failed || abort()) {
      fclose(f);
      ClearIndex();
      return RESULT_FAIL;
    }
  } else if (l.movi.size() <= 1 && l.idx1Data >= 0) {
    fromIndex = WalkIndex(src, l, fromEntry, abort);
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
    recordAudio.clear();
    frames = 0;
    audioUnits = 0;
    first = true;
    // Without a main header the picture size comes from the stream.
    bool sized = p.hasAvih;
    bool ok = WalkChunks(
        src, l,
        [&](uint32_t tag, int64_t at, uint32_t size, const uint8_t* payload, size_t n) {
          if (tag == l.audioTag) {
            addChunk(tag, at, size, false);
            return;
          }
          if (!IsVideoTag(tag, l.videoTag)) return;
          size_t shown = n < size ? n : size;
          // A header that names no codec: the first video chunk shows it.
          if (first && kind == KIND_UNKNOWN) kind = KindOfPayload(payload, shown);
          first = false;
          const bool key = p.unitLength ? LengthPrefixedKey(payload, shown, p.unitLength, kind == KIND_H265)
                                        : KeyAt(src, at, size, payload, shown, kind == KIND_H265);
          if (key && !sized && !p.unitLength) sized = SizeAt(src, at, size, kind, &p);
          addChunk(l.videoTag, at, size, key);
        },
        abort);
    if (!ok) failed = true;
  }
  const double share = fromIndex && !failed ? PictureShare(src, l) : 1.0;
  fclose(f);
  if (failed) {
    ClearIndex();
    return RESULT_FAIL;
  }

  CZrGuard g(m_readerLock);
  ApplyLayout(l);
  m_videoWidth = p.width;
  m_videoHeight = p.height;
  kind = KindAfterLooking(kind, l.hasVideoFormat, l.compression);
  isH265 = kind == KIND_H265;
  isMJPG = kind == KIND_MJPG;
  m_videoOther = kind == KIND_OTHER;
  m_frameCount = frames;
  m_recordAudio.swap(recordAudio);
  if (share < 1.0) {
    m_fps = (float)(m_fps * share);
    m_frameRate = WholeFps(m_fps);
  }
  m_keysFromIndex = fromIndex && !m_index.IsEmpty() && kind != KIND_MJPG;
  if (!m_index.IsEmpty()) {
    m_startTime = m_index.At(0)->time;
    m_endTime = m_index.At(m_index.GetCount() - 1)->time;
  }
  // Reading begins at the first chunk; a position a direct read already
  // moved on stays, with its clocks.
  if (m_readPos < l.firstChunk) {
    m_readPos = l.firstChunk;
    m_nextFrame = 0;
    m_audioUnits = 0;
  }
  return RESULT_OK;
}

CPacket* CZrAVIFileR::ReadFrame() {
  if (m_startReached || !m_buffer) return nullptr;
  for (uint32_t steps = 1;; ++steps) {
    // A Close ends a long walk over bytes that hold no chunk.
    if ((steps & 0xFFFF) == 0 && m_abort.load()) return nullptr;
    int64_t at = m_readPos, moviEnd = INT64_MAX;
    // A finished file ends with its movi data; what follows is its index,
    // or the head of the next RIFF part.
    if (!InMovi(&at, &moviEnd)) return nullptr;
    m_readPos = at;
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

    const bool video = IsVideoTag(tag, m_videoTag);
    if (video || tag == m_audioTag) {
      if (size > kMaxPayload || end > moviEnd) {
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
      if (!video && !m_audioPlayed) {
        // Audio that no packet codec carries is not passed on as something else.
        if (!m_audioSkipSaid) {
          ZrPrintf("AVI: audio of format 0x%04X is not played, its chunks are skipped\n", (unsigned)m_audioFormatTag);
          m_audioSkipSaid = true;
        }
        m_readPos = end;
        ForgetBuffered();
        continue;
      }
      if (size == 0) {
        // An empty chunk (a dropped frame) holds a frame's time.
        if (video) {
          const int rec = RecordAt(at);
          m_nextFrame = rec >= 0 ? m_index.At(rec)->frame + 1 : m_nextFrame + 1;
        } else if (m_audioByChunk) {
          ++m_audioUnits;
        }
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
      if (video && m_unitLength) FrameToAnnexB(at, &packet, &size);
      if (video && m_videoOther && !m_videoOtherSaid) {
        char name[5] = {(char)(m_videoOtherFourCC >> 24), (char)(m_videoOtherFourCC >> 16),
                        (char)(m_videoOtherFourCC >> 8), (char)m_videoOtherFourCC, 0};
        for (char& c : name)
          if (c && !IsFourCCChar((uint8_t)c)) c = '?';
        ZrPrintf("AVI: video of codec \"%s\" is not H.264, H.265 or Motion JPEG: its frames carry no codec\n",
                 m_videoOtherFourCC ? name : "uncompressed");
        m_videoOtherSaid = true;
      }
      memcpy(m_buffer, head, 4);
      ZrStoreU32LE(m_buffer + 4, size);
      m_chunkAt = at;
      FillFrameHead(m_buffer, packet);
      memset(packet->FrameGetData() + size, 0, 32);
      if (!video && m_audioCodec == ZR_CODEC_PCM16 && m_audioBits == 8) packet = WidenPcm8(packet);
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
    // An index is never media: a movi list whose size runs into it (a file
    // with bytes cut out before) must not deliver its entries as chunks.
    if (IsFourCC(tag) && IsMoviChunkTag(tag) && (end <= moviEnd || tag == kIdx1) && size <= kMaxPayload) {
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

CPacket* CZrAVIFileR::WidenPcm8(CPacket* packet) {
  // 8-bit PCM is unsigned: 128 is silence. The packet codec carries 16-bit
  // samples, so each byte becomes a signed 16-bit sample.
  const uint32_t n = packet->FrameGetLength();
  if ((uint64_t)n * 2 > kMaxPayload) return packet;
  CPacket* wide = CPacket::Acquire(n * 2 + 52, 0);
  if (!wide) return packet;
  const uint8_t* from = packet->FrameGetData();
  uint8_t* to = wide->FrameGetData();
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t v = (uint16_t)((uint16_t)(from[i] ^ 0x80) << 8);
    to[2 * i] = (uint8_t)v;
    to[2 * i + 1] = (uint8_t)(v >> 8);
  }
  memset(to + (size_t)n * 2, 0, 32);
  wide->FrameInit();
  wide->FrameSetType(ZR_FRAME_AUDIO);
  wide->FrameSetFreq(packet->FrameGetFreq());
  wide->FrameSetChnNum(packet->FrameGetChnNum());
  wide->FrameSetBits(16);
  wide->FrameSetCodec(ZR_CODEC_PCM16);
  wide->FrameSetTime(packet->FrameGetTime());
  wide->FrameSetLength(n * 2);
  packet->Release();
  return wide;
}

void CZrAVIFileR::FrameToAnnexB(int64_t at, CPacket** packet, uint32_t* size) {
  const uint8_t* data = (*packet)->FrameGetData();
  std::vector<uint8_t> out;
  try {
    out.reserve((size_t)*size + m_parameterSets.size() + 64);
    if (!AppendAnnexB(data, *size, m_unitLength, &out)) return;  // delivered as it is
    const bool key = RecordAt(at) >= 0 || LengthPrefixedKey(data, *size, m_unitLength, isH265 != 0);
    if (key && !HasParameterSet(out.data(), out.size(), isH265 != 0))
      out.insert(out.begin(), m_parameterSets.begin(), m_parameterSets.end());
  } catch (const std::bad_alloc&) {
    return;
  }
  if (out.size() > kMaxPayload) return;
  CPacket* annexB = CPacket::Acquire((uint32_t)out.size() + 52, 0);
  if (!annexB) return;
  memcpy(annexB->FrameGetData(), out.data(), out.size());
  memset(annexB->FrameGetData() + out.size(), 0, 32);
  (*packet)->Release();
  *packet = annexB;
  *size = (uint32_t)out.size();
}

int CZrAVIFileR::FillFrameHead(const uint8_t* head, CPacket* packet) {
  if (!head || !packet) return RESULT_OK;
  ZrByteReader h(head, 8);
  uint32_t tag = 0, size = 0;
  if (!h.ReadFourCC(&tag) || !h.ReadU32LE(&size)) return RESULT_OK;
  packet->FrameInit();
  packet->FrameSetLength(size);
  const uint8_t codec = m_videoOther ? 0 : isH265 ? ZR_CODEC_H265 : isMJPG ? ZR_CODEC_JPEG : ZR_CODEC_H264;
  if (IsVideoTag(tag, m_videoTag)) {
    packet->FrameSetFPS(m_fps);
    packet->FrameSetWidth((uint16_t)m_videoWidth);
    packet->FrameSetHeight((uint16_t)m_videoHeight);
    packet->FrameSetCodec(codec);
    // Times follow from the frame number, so a seek needs no re-basing: an
    // indexed chunk names its frame and the audio before it.
    m_afterSeek = 0;
    const int rec = RecordAt(m_chunkAt);
    if (rec >= 0) {
      m_nextFrame = m_index.At(rec)->frame;
      if ((size_t)rec < m_recordAudio.size()) m_audioUnits = m_recordAudio[(size_t)rec];
    }
    // The index is looked at only once it is complete.
    const int count = m_indexed ? m_index.GetCount() : 0;
    if (m_backward && count > 0 && m_indexPos >= 0 && m_indexPos <= count - 1)
      videoClock = m_index.At(m_indexPos)->Time();
    else
      videoClock = m_videoLine.AtCalendar(m_lineMs + FrameMs(m_nextFrame));
    packet->FrameSetTime(videoClock);
    ++m_nextFrame;
    if (isMJPG) {
      packet->FrameSetType(ZR_FRAME_JPEG);
    } else {
      // The index flags key frames whose payload carries no parameter sets;
      // where it flags any, it flags them all and the payload need not be looked at.
      const bool key = rec >= 0 || (!m_keysFromIndex &&
                                    ParameterSetAfterPrefix(packet->FrameGetData(), size, isH265 != 0) == KEY_YES);
      packet->FrameSetType(key ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO);
    }
  } else if (tag == m_audioTag) {
    packet->FrameSetType(ZR_FRAME_AUDIO);
    packet->FrameSetFreq((uint16_t)m_audioSampleRate);
    packet->FrameSetChnNum((uint8_t)m_audioChannels);
    packet->FrameSetBits((uint8_t)m_audioBits);
    packet->FrameSetCodec(m_audioCodec);
    audioClock = m_audioLine.AtCalendar(m_lineMs + AudioMs(m_audioUnits));
    packet->FrameSetTime(audioClock);
    m_audioUnits += m_audioByChunk ? 1 : size;
  }
  return RESULT_OK;
}

uint32_t CZrAVIFileR::Seek(const CZrTime* time) {
  {
    CZrGuard g(m_readerLock);
    const int count = m_indexed ? m_index.GetCount() : 0;
    // The index has no record behind its last key frame, so no pair of
    // records encloses a time there: without this, the last part of a file
    // could not be sought, nor backward play begin at the end.
    if (count > 0 && time && !time->IsEmpty() && !(*time < m_index.At(count - 1)->Time())) {
      const ZrIndexRecord* last = m_index.At(count - 1);
      m_indexPos = count - 1;
      m_startReached = 0;
      m_readPos = last->offset;
      m_pendingPos = 0;
      m_afterSeek = 1;
      m_seekTime = last->time;
      ++m_seekSerial;
      WakePlayback();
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

// The video frame count that the headers of a finished file give, checked
// against the end of its index: the last video entry of idx1 must name a
// whole chunk of that tag inside the movi data; a file with further parts
// must have them whole. 0 when the headers cannot be trusted so (the index
// is then counted). *firstVideo: the first video chunk, -1 when unknown.
int64_t FramesFromHeaders(Source& src, const Layout& l, int64_t* firstVideo) {
  *firstVideo = -1;
  int64_t frames = l.videoLength;
  if (l.dmlhFrames > frames) frames = l.dmlhFrames;
  if (frames <= 0 || l.movi.empty() || l.movi.back().end == INT64_MAX) return 0;
  if (l.movi.size() > 1) return l.videoIx.empty() ? 0 : frames;
  // The count must agree with idx1: exactly where the entries read hold it
  // all, else with the share of video among the first and the last entries.
  if (l.idx1Data < 0 || l.idx1Size < 16) return 0;
  constexpr int64_t kSample = 256;
  uint8_t block[kSample * 16];
  const int64_t entries = l.idx1Size / 16;
  const int64_t headN = entries < kSample ? entries : kSample;
  ZrByteReader head(block, src.ReadAt(l.idx1Data, block, (size_t)headN * 16) / 16 * 16);
  int64_t base = -1, headVideo = 0, headAll = 0;
  for (AviIndexEntry e; head.Remaining() >= 16 && AviReadIndexEntry(head, &e);) {
    ++headAll;
    if (!IsVideoTag(e.tag, l.videoTag) && e.tag != l.audioTag) continue;
    if (base < 0) base = IndexBase(src, l, e.tag, e.offset);
    if (!IsVideoTag(e.tag, l.videoTag)) continue;
    if (*firstVideo < 0) *firstVideo = base + (int64_t)e.offset;
    ++headVideo;
  }
  if (base < 0 || headAll < headN) return 0;
  if (entries <= kSample) frames = headVideo;
  if (frames <= 0 || entries < frames) return 0;
  const int64_t tailFirst = entries > kSample ? entries - kSample : 0;
  ZrByteReader tail(block, src.ReadAt(l.idx1Data + tailFirst * 16, block, (size_t)(entries - tailFirst) * 16) / 16 * 16);
  int64_t lastAt = -1, tailVideo = 0, tailAll = 0;
  uint32_t lastTag = 0, lastSize = 0;
  for (AviIndexEntry e; tail.Remaining() >= 16 && AviReadIndexEntry(tail, &e);) {
    ++tailAll;
    if (!IsVideoTag(e.tag, l.videoTag)) continue;
    ++tailVideo;
    lastAt = base + (int64_t)e.offset;
    lastTag = e.tag;
    lastSize = e.size;
  }
  if (entries > kSample) {
    const double estimate = (double)entries * (double)(headVideo + tailVideo) / (double)(headAll + tailAll);
    if ((double)frames > estimate * 1.1 + 16 || (double)frames < estimate * 0.9 - 16) return 0;
  }
  if (lastAt < 0 || lastAt + 8 + (int64_t)lastSize > l.movi.back().end) return 0;
  uint8_t t[8];
  ZrByteReader tr(t, src.ReadAt(lastAt, t, 8));
  uint32_t tag = 0, size = 0;
  if (!tr.ReadFourCC(&tag) || !tr.ReadU32LE(&size) || tag != lastTag || size != lastSize) return 0;
  return frames;
}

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

  auto never = [] { return false; };
  // Without a main header the picture size comes from the stream.
  bool sized = p.hasAvih;
  int64_t firstVideo = -1;
  int64_t frames = FramesFromHeaders(src, l, &firstVideo);
  bool counted = frames > 0;
  if (counted && kind == KIND_UNKNOWN && firstVideo >= 0) kind = KindAt(src, firstVideo);
  if (!counted && l.movi.size() <= 1 && l.idx1Data >= 0) {
    bool first = true;
    frames = 0;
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
        src, l,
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
  kind = KindAfterLooking(kind, l.hasVideoFormat, l.compression);
  isH265 = kind == KIND_H265;
  isMJPG = kind == KIND_MJPG;
  m_videoOther = kind == KIND_OTHER;
  desc->fileSize = (uint64_t)length;
  // A codec no packet codec carries is described as none.
  desc->videoCodec = m_videoOther ? 0 : isH265 ? ZR_CODEC_H265 : isMJPG ? ZR_CODEC_JPEG : ZR_CODEC_H264;
  desc->audioCodec = l.hasAudio && p.audioPlayed ? p.audioCodec : 0;
  desc->frameRate = p.rate;
  const double share = PictureShare(src, l);
  if (share < 1.0 && p.frameScale > 0) desc->frameRate = WholeFps((double)p.frameRate / p.frameScale * share);
  if (sized) {
    desc->width = (uint16_t)p.width;
    desc->height = (uint16_t)p.height;
  }
  m_videoWidth = p.width;
  m_videoHeight = p.height;
  desc->recordedAtMs = l.recordedAtMs;
  // The end is the time behind the last video frame, to the millisecond.
  CZrTimeLine line;
  const CZrTime start = line.AtCalendar(m_lineMs);
  const CZrTime end = line.AtCalendar(m_lineMs + FrameMs(frames));
  desc->SetTimeS(&start);
  desc->SetTimeE(end.IsEmpty() ? &start : &end);
  return RESULT_OK;
}
