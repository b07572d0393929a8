// The host's one way to the module: loads libZrRecord.so the way a host
// application does, resolves its exports by name, and asks it which formats
// it has. What every command needs of the module is here too: the formats
// of file names, the reader URL of a file, and the description of a
// recording with the words each command uses when there is none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zr_record.h"
#include "zr_time.h"

namespace zrtool {

// One row of the module's table of formats.
struct FormatInfo {
  std::string name;                     // the URL's "format=" value and --format
  std::vector<std::string> extensions;  // lower case, no dot; the first is the usual one
  std::string splitExtension;           // ".dav"; "" without segments
  uint32_t lacks = 0;                   // ZrFormatLack bits
  bool Lacks(uint32_t what) const { return (lacks & what) != 0; }
  bool Writes() const { return !Lacks(ZR_FORMAT_NO_WRITER); }
  bool Reads() const { return !Lacks(ZR_FORMAT_NO_READER); }
  // Written as a recording of segments (record's segments, convert's output).
  bool Records() const { return Writes() && !Lacks(ZR_FORMAT_NO_SEGMENTS); }
  // Records JPEG video (Motion JPEG) as well.
  bool StoresJpeg() const { return Records() && !Lacks(ZR_FORMAT_NO_JPEG_VIDEO); }
};

struct Module {
  void* handle = nullptr;
  std::string path;  // the file that was loaded
  ZrRecordGetAPIFn getAPI = nullptr;
  ZrRecordGetInterfaceFn getInterface = nullptr;
  ZrRecordGetFileDescFn getFileDesc = nullptr;
  std::vector<FormatInfo> formats;  // in the module's order

  const FormatInfo* Find(const std::string& name) const;
  // The format that a file name's extension names, or null. Only the file
  // name is looked at, never a folder's dot.
  const FormatInfo* OfPath(const std::string& path) const;
  // "dav, avi, mp4 or jpg", or with dots ".dav, .avi or .mp4": the usual
  // extension of each format that keep accepts, for messages.
  std::string Choices(bool (FormatInfo::*keep)() const, bool dots) const;
};

// The library named by ZRRECORD_LIB if set; else the first that loads of:
// the program's ../lib (and ../<install libdir>), the build's lib folder and
// the installed lib folder. The module stays loaded until the process ends:
// objects it made may still be running threads in it. False with a message
// that names every place tried, or what the module did not answer.
bool LoadModule(Module& module, std::string& error);

// The module, loaded on first use; null after printing why it cannot be.
Module* LoadedModule();

// The folder that holds the running program, or "".
std::string ProgramDir();
// How a user runs this program again: "zrrecord" when it was found on the
// PATH (argv[0] without a folder), else the whole path of the running
// program. main gives argv[0] first.
void SetProgramArg0(const char* arg0);
std::string ProgramCommand();

// The name of the format that a file name's extension names in the loaded
// module's table, or "" (also when the module cannot be loaded).
std::string FormatOfPath(const std::string& path);

// The reader URL of a file: "filer://local?format=F&filename=PATH". False
// when the path holds a key that the reader would take as the end of the
// name ("&from=", "&len=").
// With recordedClock, the reader is asked to place the file on the time line
// of its recording time where the file states one ("&clock=recorded"; AVI),
// instead of the one that starts at 2000-01-01 (readers without it ignore it).
bool ReaderUrl(const std::string& path, const std::string& format, std::string& url,
               bool recordedClock = false);

// Why a recorded file cannot be read, in the words of every command:
// "cannot open F: " and the system's reason, "is a folder", "is empty" or
// "is not a regular file"; "" when it may be opened.
std::string OpenProblem(const std::string& path);
// "no recording found in F": bytes that are not a recording of the format.
std::string NoRecording(const std::string& path);

// What the module's description of a recorded file says.
struct Recording {
  CZrTime start, end;  // end is start when the description has none
  uint8_t videoCodec = 0, audioCodec = 0;
};
// The description of one recorded file through ZrRecordGetFileDesc; false
// with the message in error (OpenProblem, a name the reader URL cannot
// hold, NoRecording).
bool DescribeFile(Module& m, const std::string& path, const std::string& format, Recording& out,
                  std::string& error, bool recordedClock = false);

// The writer's format for OUTPUT (record, convert): --format if given, else
// OUTPUT's extension. Null with the message in error when OUTPUT's
// extension names another format than --format, or none that the module
// records (records: segments only), or when --format names none. A
// character device (/dev/null) takes any format; without --format, "dav".
const FormatInfo* OutputFormat(const Module& m, const std::string& output, const std::string& formatOption,
                               bool segmentsOnly, std::string& error);


// The seek target whose landing is the key frame at or before a date-time.
// A reader's time seek lands on the first key frame at or after its target
// (or on nothing behind the last one): the target steps back 1, 2, 4 ...
// seconds until it lands at or before the date-time, then the latest such
// target is found by halving, so that a gap of hours costs a few dozen seeks.
class KeyFrameSearch {
public:
  KeyFrameSearch() = default;
  // The first target: the date-time itself.
  CZrTime Start(const CZrTime& at, const CZrTime& fileStart);
  // After a seek to the last target: landed tells whether it delivered a key
  // frame, key its time. True with the next target in *next while searching;
  // false once done: then *next is the target to play from, and *here tells
  // that the key frame in hand is its landing (no further seek needed).
  bool Next(bool landed, const CZrTime& key, CZrTime* next, bool* here);

private:
  CZrTime m_at, m_fileStart, m_target, m_good, m_bad;
  int64_t m_stepMs = 1000;
  bool m_haveGood = false, m_halving = false;
  int m_probes = 0;
};

}  // namespace zrtool
