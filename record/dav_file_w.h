// The DAV writer: the local segment writer under the format name "dav".
#pragma once

#include "local_file_w.h"

class CZrDavFileW : public IZrLocalFileW {
public:
  CZrDavFileW() {}
  const char* GetFormat() override { return "dav"; }
};
