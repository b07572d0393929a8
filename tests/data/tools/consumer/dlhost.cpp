// A host that loads the module at run time (dlopen), as zrrecord does, and
// reaches it only through its exports and the virtual operations of the
// interfaces; built with ZrRecord::Interface, which links no module.
//   dlhost LIBRARY OUTPUT
#include <dlfcn.h>

#include <cstdio>

#include "local_file_w.h"
#include "zr_record.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 1;
  auto getInterface = reinterpret_cast<ZrRecordGetInterfaceFn>(dlsym(lib, "ZrRecordGetInterface"));
  if (!getInterface) return 1;
  auto* w = static_cast<IZrLocalFileW*>(getInterface("IZrStreamFileW", "filew://local?format=dav&"));
  if (!w) return 1;
  CPacket* key = CPacket::Acquire(ZR_HEAD_SIZE_E + 16);
  key->FrameInit();
  key->FrameSetType(ZR_FRAME_VIDEO_KEY);
  key->FrameSetCodec(ZR_CODEC_H264);
  key->FrameSetLength(16);
  int r = w->Open(argv[2], 0, 0, 2);
  if (r == RESULT_OK) r = w->WriteFrame(key);
  if (r == RESULT_OK) r = w->Close();
  w->Release();
  key->Release();
  printf("%s\n", r == RESULT_OK ? "recorded" : ZrResultName(r));
  return r == RESULT_OK ? 0 : 1;
}
