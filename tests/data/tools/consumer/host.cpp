// A host that records three packets into OUTPUT with the module's DAV writer,
// prints each segment that the writer closes and then the recording's start
// time from its file description; the README shows its core. It includes
// the writer and reader interfaces as installed.
#include <cstdio>
#include <cstring>
#include <string>

#include "local_file_r.h"
#include "local_file_w.h"
#include "zr_fs.h"
#include "zr_msg.h"
#include "zr_record.h"

struct Watcher : CZrObject {
  int OnClosed(CZrObject*, uint32_t id, void* param1, void*) {
    if (id == MSG_FILE_CLOSED) printf("closed %s\n", (const char*)((CZrMsg*)param1)->m_param1);
    return 0;
  }
};

static CPacket* MakePacket(int type, uint8_t codec, uint32_t n, int ms) {
  CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + n);
  p->FrameInit();
  p->FrameSetType(type);
  p->FrameSetCodec(codec);
  if (type != ZR_FRAME_AUDIO) {
    p->FrameSetWidth(320);
    p->FrameSetHeight(240);
    p->FrameSetFPS(25);
  }
  p->FrameSetLength(n);
  CZrTime t;
  t.ParseISO8601("2024-05-01T10:00:00");
  t.Add(ms);
  p->FrameSetTime(t);
  p->FrameSetTimeStamp((uint64_t)t.GetMilliseconds());
  memset(p->FrameGetData(), 0x11, n);
  return p;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  CPacket* packets[] = {MakePacket(ZR_FRAME_VIDEO_KEY, ZR_CODEC_H264, 4000, 0),
                        MakePacket(ZR_FRAME_VIDEO, ZR_CODEC_H264, 500, 40),
                        MakePacket(ZR_FRAME_AUDIO, ZR_CODEC_G711A, 80, 40)};
  Watcher watcher;
  auto* w = (IZrStreamFileW*)ZrRecordGetInterface("IZrStreamFileW", "filew://local?format=dav&");
  if (!w) return 1;  // null: a format this build of the module lacks
  w->Attach(&watcher, ZR_HANDLER(Watcher::OnClosed));
  if (w->Open(argv[1], 0, 60, 2) != RESULT_OK) return 1;  // 60 s segments: cam.dav, cam_2.dav, ...
  for (CPacket* p : packets) w->WriteFrame(p);  // a key frame may start a new segment
  int r = w->Close();                           // closes and announces the last segment
  w->Release();

  for (CPacket* p : packets) p->Release();

  // A description names the reader by the URL a reader is opened with.
  CZrFileDescList list;
  std::string url = std::string("filer://local?format=dav&filename=") + argv[1];
  CZrFileDesc* d = list.AddTail(new CZrFileDesc(url.c_str()));
  ZrRecordGetFileDesc(&list);
  if (d->GetTimeS().IsEmpty()) return 1;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fclose(f);
  // Three whole records: 20-byte heads and their payloads.
  return r == RESULT_OK && size == 3 * 20 + 4000 + 500 + 80 ? 0 : 1;
}
