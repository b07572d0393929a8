// Arbitrary records into the AVI muxer and the AVI writer: heads of every
// family and kind with arbitrary fields and lengths, payloads of any size,
// rotations, small bounds and closes in between. Nothing may crash, read or
// write outside a buffer, or allocate beyond what the records bring. Files
// go to a folder on a memory file system where there is one.
//
// Input: one byte of settings (bit 0: writer instead of muxer; bits 1-2:
// size limit 1 MiB / time limit 1 s / none; bit 3: a bound of 64 KiB; bit 4:
// split naming), then operations, each
//   type (1 byte: below 0xE0 picks one of the types the muxer knows, else
//   the start code type itself), flags (1 byte: bit 0 keeps the length
//   field as the input gives it), length (2 bytes, little-endian, up to
//   8191), 16 bytes of head fields (bytes 4 to 19 of the record), 4 bytes of
//   time (milliseconds), then the payload from the input (zeros where it
//   runs out). Type 0xFF with flags 0xFF closes and reopens.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avi_file_w.h"
#include "zr_fs.h"

namespace {

const std::string& Folder() {
  static std::string folder;
  if (folder.empty()) {
    struct stat st;
    std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    if (const char* t = getenv("TMPDIR"); t && *t && base == "/tmp") base = t;
    std::string tmpl = base + "/zraviXXXXXX";
    if (mkdtemp(&tmpl[0])) folder = tmpl;
    ZrFSSetDiskReserve(0);
  }
  return folder;
}

void EmptyFolder(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    unlink((folder + "/" + e->d_name).c_str());
  }
  closedir(d);
}

class FuzzWriter : public CZrAviFileW {
public:
  CAVIconv& muxer() { return m_muxer; }
};

const uint8_t kTypes[] = {0xE0, 0xE1, 0xE3, 0xE9, 0xEA, 0xEB, 0xF0, 0xFC, 0xFD, 0xE2, 0xE7, 0xFA, 0xFE};

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool Take(void* out, size_t n) {
    if (n > size - at) return false;
    memcpy(out, data + at, n);
    at += n;
    return true;
  }
};

// One record built from the next operation; empty at the end of the input.
std::vector<uint8_t> NextRecord(Input& in, uint32_t* ms, bool* reopen) {
  uint8_t op[4];
  uint8_t fields[16];
  uint8_t t[4];
  *reopen = false;
  if (!in.Take(op, 4) || !in.Take(fields, 16) || !in.Take(t, 4)) return {};
  if (op[0] == 0xFF && op[1] == 0xFF) {
    *reopen = true;
    return {};
  }
  const uint8_t type = op[0] < 0xE0 ? kTypes[op[0] % sizeof kTypes] : op[0];
  const uint32_t length = (uint32_t)(op[2] | op[3] << 8) & 0x1FFF;
  const size_t head = type >= 0xF0 ? (type == 0xFD || type == 0xFE || type == 0xFB ? 16 : 8) : 20;
  std::vector<uint8_t> r(head + length, 0);
  r[2] = 1;
  r[3] = type;
  memcpy(&r[4], fields, head - 4);
  if (!(op[1] & 1)) {
    // The length field as the record's family has it.
    if (head == 20) {
      memcpy(&r[4], &length, 4);
    } else if (type == 0xF0) {
      r[6] = (uint8_t)length;
      r[7] = (uint8_t)(length >> 8);
    } else {
      const size_t at = head == 16 ? 12 : 4;
      r[at] = (uint8_t)length;
      r[at + 1] = (uint8_t)(length >> 8);
      r[at + 2] = 0;
    }
  }
  size_t avail = in.size - in.at;
  size_t n = length < avail ? length : avail;
  memcpy(r.data() + head, in.data + in.at, n);
  in.at += n;
  memcpy(ms, t, 4);
  return r;
}

void RunMuxer(Input& in, bool smallBound, const std::string& path) {
  CAVIconv m;
  if (smallBound) m.SetBound(64 * 1024);
  if (m.Begin(path.c_str()) != 0) return;
  for (;;) {
    uint32_t ms = 0;
    bool reopen = false;
    std::vector<uint8_t> r = NextRecord(in, &ms, &reopen);
    if (reopen) {
      m.Finish();
      if (m.Begin(path.c_str()) != 0) return;
      continue;
    }
    if (r.empty()) break;
    m.AddFrame(r.data(), (int32_t)r.size(), ms / 1000, (uint16_t)(ms % 1000));
    m.NearBound();
  }
  m.Finish();
}

void RunWriter(Input& in, uint8_t settings, const std::string& path) {
  FuzzWriter* w = new FuzzWriter();
  if (settings & 8) w->muxer().SetBound(64 * 1024);
  if (settings & 16) w->SetSplit(1);
  const uint32_t sizeMiB = (settings >> 1 & 3) == 1 ? 1 : 0;
  const uint32_t timeS = (settings >> 1 & 3) == 2 ? 1 : 0;
  if (w->Open(path.c_str(), sizeMiB, timeS, 2) == 0) {
    for (;;) {
      uint32_t ms = 0;
      bool reopen = false;
      std::vector<uint8_t> r = NextRecord(in, &ms, &reopen);
      if (reopen) {
        w->Close();
        if (w->Open(path.c_str(), sizeMiB, timeS, 2) != 0) break;
        continue;
      }
      if (r.empty()) break;
      CPacket* p = CPacket::Acquire((uint32_t)r.size());
      if (!p) break;
      memcpy(p->FrameGetBuffer(), r.data(), r.size());
      p->FrameSetTimeStamp(ms);
      w->WriteFrame(p);
      p->Release();
    }
    w->Close();
  }
  w->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = Folder();
  if (folder.empty() || size < 1) return 0;
  Input in{data, size, 1};
  const std::string path = folder + "/f.avi";
  if (data[0] & 1)
    RunWriter(in, data[0], path);
  else
    RunMuxer(in, (data[0] & 8) != 0, path);
  EmptyFolder(folder);
  return 0;
}
