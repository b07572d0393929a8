// The JPEG snapshot writer: writes the payload of each packet (no frame head)
// into one file, so a packet that carries one JPEG picture gives a plain JPEG
// file. No segments, limits, naming or announcements.
#pragma once

#include <cstdio>

#include "zr_output_file.h"
#include "zr_interface.h"

class IZrJPGFileW : public IZrStreamFileW {
public:
  IZrJPGFileW();
  // Closes the file if one is open. Release never destroys this class: the
  // holder deletes it.
  ~IZrJPGFileW() override;

  const char* GetFormat() override { return "jpg"; }
  // The limits and the naming mode are ignored. A file still open is closed
  // first.
  int Open(const char* path, uint32_t sizeLimitMiB, uint32_t timeLimitS,
           uint32_t namingMode) override;
  // Appends the payload, whatever the packet's type; 0 means it is in the file.
  int WriteFrame(CPacket*& packet) override;
  // 0 in every case.
  int Close() override;

private:
  FILE* m_file;        // the stream of m_out; null when no file is open
  ZrOutputFile m_out;  // whole payloads, cut back when one does not fit
};
