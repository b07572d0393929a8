// Loads libZrRecord.so the way a host application does and resolves its
// exports by name.
#pragma once

#include <string>

#include "zr_record.h"

namespace zrtool {

struct Module {
  void* handle = nullptr;
  std::string path;  // the file that was loaded
  ZrRecordGetAPIFn getAPI = nullptr;
  ZrRecordGetInterfaceFn getInterface = nullptr;
  ZrRecordGetFileDescFn getFileDesc = nullptr;
};

// The library named by ZRRECORD_LIB if set; else the first that loads of:
// the program's ../lib (and ../<install libdir>), the build's lib folder and
// the installed lib folder. The module stays loaded until the process ends:
// objects it made may still be running threads in it. False with a message
// that names every place tried.
bool LoadModule(Module& module, std::string& error);

// The folder that holds the running program, or "".
std::string ProgramDir();

}  // namespace zrtool
