// The commands of zrrecord. Each *Main parses its own arguments (exit 2 on a
// bad one, help on --help) and then runs; the demo runs them with arguments of
// its own through the Run functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "module_loader.h"

namespace zrtool {

int RecordMain(const std::vector<std::string>& argv);
int PlayMain(const std::vector<std::string>& argv);
int InfoMain(const std::vector<std::string>& argv);
int DemoMain(const std::vector<std::string>& argv);
int ConvertMain(const std::vector<std::string>& argv);
int RepairMain(const std::vector<std::string>& argv);
int ServeMain(const std::vector<std::string>& argv);

extern const char kRecordHelp[];
extern const char kPlayHelp[];
extern const char kInfoHelp[];
extern const char kDemoHelp[];
extern const char kConvertHelp[];
extern const char kRepairHelp[];
extern const char kServeHelp[];

struct RecordSummary {
  std::vector<std::string> files;  // closed segments (or pictures), in order
  uint64_t videoPackets = 0, audioPackets = 0;
  double mediaSeconds = 0;         // presentation time of the last packet
  std::string inputDesc;           // "h264 320x240 25 fps, g711a 8000 Hz 1 ch"
  // Set by a host that records several cameras in one process: the
  // recording ends (as at a stop signal, with status 0) once it is true, and
  // RunRecord leaves the signal handlers to the host.
  const std::atomic<bool>* stop = nullptr;
};
// Options: format, size-mb, time-s, naming, split, start; positional INPUT OUTPUT.
int RunRecord(const Args& args, RecordSummary* summary, bool printSegments = true);
// The checks of record's options and INPUT OUTPUT before anything is opened
// (loads the module); EXIT_OK, or the status after the message.
int CheckRecordArgs(const Args& args);

struct PlaySummary {
  uint64_t videoPackets = 0, audioPackets = 0, bytes = 0;
  std::string first, last;  // date-times of the first and last packet delivered
};
// Options: from, len, seek, seek-frame, seek-ratio, backward, dump-video, quiet.
int RunPlay(const Args& args, PlaySummary* summary);

// Options: json; positional FILE...
int RunInfo(const Args& args);

// Options: format, from, len, size-mb, time-s, split; positional IN OUT.
int RunConvert(const Args& args);

}  // namespace zrtool
