// What the commands of zrrecord share: exit codes, option parsing, number
// and time arguments, error lines, a progress bar and names of codes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "zr_time.h"

namespace zrtool {

enum ExitCode { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// One option of a command: "--name" alone (a flag) or followed by a value
// ("--name VALUE" or "--name=VALUE").
struct OptionDef {
  const char* name;  // without the leading "--"
  bool takesValue;
};

// The parsed command line of one command.
class Args {
public:
  // False with a message in error for an unknown option, a missing value or
  // a value given to a flag. "--" ends the options.
  bool Parse(const std::vector<std::string>& argv, const std::vector<OptionDef>& options,
             std::string& error);

  bool Has(const std::string& name) const { return m_values.count(name) != 0; }
  // The last value given, or fallback.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  // Every value given to an option that may be repeated, in order.
  std::vector<std::string> GetAll(const std::string& name) const;
  const std::vector<std::string>& Positional() const { return m_positional; }

  // Used by the demo to run the commands with arguments of its own.
  void Set(const std::string& name, const std::string& value) {
    m_values[name] = value;
    m_all[name].push_back(value);
  }
  void AddPositional(const std::string& value) { m_positional.push_back(value); }

private:
  std::map<std::string, std::string> m_values;
  std::map<std::string, std::vector<std::string>> m_all;
  std::vector<std::string> m_positional;
};

// Strict parsers: the whole text must be the number, in range.
bool ParseU32(const std::string& text, uint32_t& out);
bool ParseFloat(const std::string& text, float& out);
// ISO 8601 date-time through the base library; false for anything it refuses.
bool ParseTime(const std::string& text, CZrTime& out);
std::string FormatTime(const CZrTime& t);

// "zrrecord: " and the message on stderr; returns code.
int Fail(int code, const char* fmt, ...) ZR_PRINTF_FORMAT(2, 3);
// A result code as "RESULT_OPEN_FAILED (-20)".
std::string ResultText(int32_t result);

const char* VideoCodecName(int codec);  // "h264", "h265", "jpeg", or "-"
const char* AudioCodecName(int codec);  // "g711a", "g711u", "aac", "pcm16", ..., or "-"
const char* FrameTypeName(int type);    // "video-key", "video", "audio", "jpeg", "other"

#if defined(_WIN32)
// Text between UTF-8, the encoding of every path the module takes, and the
// system's UTF-16; "" for a text that does not convert.
std::wstring Utf8ToWide(const std::string& s);
std::string WideToUtf8(const wchar_t* w);
#endif

// Whether two paths name the same file, whatever their spelling (links,
// "./", other folders): the same device and inode. False when either does
// not exist.
bool SameFile(const std::string& a, const std::string& b);
// Whether the file of a UTF-8 path exists and may be read.
bool Readable(const std::string& path);
// Why the file of a UTF-8 path cannot be read as a recording: the system's
// reason ("No such file or directory"), "is a folder", "is not a regular
// file" or "is empty"; "" when it can.
std::string FileProblem(const std::string& path);
// Whether the path names a character device (/dev/null, a sink).
bool IsCharDevice(const std::string& path);

// A one-line bar on stderr, drawn only when stderr is a terminal and at most
// ten times a second; Finish clears the line.
class Progress {
public:
  Progress(const char* label, double total, bool enabled = true);
  ~Progress() { Finish(); }
  void SetTotal(double total) { m_total = total; }
  void Update(double done);
  // Draws a line of text instead of a bar (a live recording's state), at
  // most ten times a second like the bar.
  void Text(const std::string& text);
  // Whether Update would draw now: callers whose done is costly to learn
  // (a size asked of the input) ask this first.
  bool Due() const;
  void Finish();
  bool Active() const { return m_active; }
  // Clears the bar of the running progress, if one is drawn, so that a line
  // can be printed; the next Update draws it again.
  static void ClearLine();
  // No bar is drawn from then on, in any thread.
  static void TurnOffBars();

private:
  std::string m_label;
  double m_total;
  bool m_active;
  bool m_drawn = false;
  int64_t m_lastDrawMs = 0;
};

}  // namespace zrtool
