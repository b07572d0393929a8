// A Windows host of the module: loads ZrRecord.dll from its own folder with
// LoadLibraryW, reaches it through the table that ZrRecordGetAPI fills,
// records a DAV file in a folder with a non-ASCII name and plays it back.
// Exit status 0 when every check holds; each failed check is printed.
//   zr_windows_host [FOLDER]   with FOLDER: the recording is made there and kept
// (its path printed on a line "kept PATH"), for the zrrecord test to read.
#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zr_msg.h"
#include "zr_record.h"

// GetMessage and PostMessage are macros of windows.h; the base library's
// thread class has members of those names.
#undef GetMessage
#undef PostMessage

namespace {

int g_failed = 0;
int g_passed = 0;

void Check(bool ok, const char* what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    fprintf(stderr, "FAILED: %s\n", what);
  }
}

std::string Utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s((size_t)(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
  s.resize(strlen(s.c_str()));
  return s;
}

std::wstring ProgramFolder() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring path(buf, n);
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

typedef std::vector<uint8_t> Bytes;

// The access units of an Annex-B H.264 stream with one slice per picture;
// parameter sets go with the picture that follows them.
std::vector<std::pair<Bytes, bool>> AccessUnits(const Bytes& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<std::pair<Bytes, bool>> units;
  Bytes cur;
  bool key = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    int type = s[begin + (s[begin + 2] == 1 ? 3 : 4)] & 0x1F;
    cur.insert(cur.end(), s.begin() + (long)begin, s.begin() + (long)end);
    key = key || type == 5;
    if (type == 1 || type == 5) {
      units.emplace_back(cur, key);
      cur.clear();
      key = false;
    }
  }
  return units;
}

CPacket* MakeFrame(const std::pair<Bytes, bool>& unit, int index) {
  const uint32_t n = (uint32_t)unit.first.size();
  CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + n);
  if (!p) return nullptr;
  p->FrameInit();
  p->FrameSetType(unit.second ? ZR_FRAME_VIDEO_KEY : ZR_FRAME_VIDEO);
  p->FrameSetCodec(ZR_CODEC_H264);
  p->FrameSetWidth(320);
  p->FrameSetHeight(240);
  p->FrameSetFPS(25);
  p->FrameSetLength(n);
  CZrTime t;
  t.ParseISO8601("2024-05-01T10:00:00");
  t.Add(40 * index);
  p->FrameSetTime(t);
  p->FrameSetTimeStamp((uint64_t)t.GetMilliseconds());
  memcpy(p->FrameGetData(), unit.first.data(), n);
  return p;
}

struct Closed : CZrObject {
  std::vector<std::string> names;
  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    if (id == MSG_FILE_CLOSED && param1) names.push_back((const char*)((CZrMsg*)param1)->m_param1);
    return 0;
  }
};

struct Player : CZrObject {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::vector<std::vector<uint8_t>> payloads;
  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    std::lock_guard<std::mutex> g(mu);
    if (id == MSG_STREAM_FRAME && param1) {
      CPacket* p = static_cast<CPacket*>(param1);
      payloads.emplace_back(p->FrameGetData(), p->FrameGetData() + p->FrameGetLength());
    } else if (id == MSG_STREAM_END) {
      ended = true;
      cv.notify_all();
    }
    return 0;
  }
};

}  // namespace

int main() {
  // The folder argument in UTF-16, as Windows passes it.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::wstring keepIn = argv && argc > 1 ? argv[1] : L"";
  if (argv) LocalFree(argv);

  std::ifstream in(ZR_TEST_DATA "/playback/stream.h264", std::ios::binary);
  const auto units = AccessUnits(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  Check(units.size() == 50 && units[0].second, "the test stream's 50 pictures, a key frame first");
  if (units.empty()) return 1;

  const std::wstring dll = ProgramFolder() + L"\\ZrRecord.dll";
  HMODULE lib = LoadLibraryW(dll.c_str());
  Check(lib != nullptr, "LoadLibraryW(ZrRecord.dll)");
  if (!lib) return 1;
  auto getApi = reinterpret_cast<ZrRecordGetAPIFn>(
      reinterpret_cast<void*>(GetProcAddress(lib, "ZrRecordGetAPI")));
  Check(getApi != nullptr, "GetProcAddress(ZrRecordGetAPI)");
  Check(GetProcAddress(lib, "ZrRecordGetFileDesc") != nullptr, "GetProcAddress(ZrRecordGetFileDesc)");
  if (!getApi) return 1;
  Check(getApi(nullptr) == RESULT_INVALID_ARG, "ZrRecordGetAPI(null) answers -4");
  ZrRecordAPI api = {};
  int marker = 0;
  api.reserved = &marker;
  Check(getApi(&api) == RESULT_OK && api.getInterface && api.initialize, "ZrRecordGetAPI fills the table");
  Check(api.reserved == &marker, "the table's third entry is left as it was");
  if (!api.getInterface) return 1;
  Check(api.initialize(nullptr) == 0, "initialize answers 0");

  // A folder that only a UTF-16 open names correctly: Chinese and accented
  // letters outside any single code page.
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const std::wstring parent = keepIn.empty() ? std::wstring(tmp) : keepIn + L"\\";
  const std::wstring folder = parent + L"zr_host_\u5F55\u50CF_caf\u00E9_" +
                              std::to_wstring(GetCurrentProcessId());
  const std::wstring wfile = folder + L"\\\u901A\u9053.dav";
  const std::string file = Utf8(wfile);

  const int kFrames = (int)units.size();
  {
    auto* w = static_cast<IZrStreamFileW*>(api.getInterface("IZrStreamFileW", "filew://local?format=dav&"));
    Check(w != nullptr, "a DAV writer from the table's get-interface");
    if (!w) return 1;
    Closed closed;
    w->Attach(&closed, ZR_HANDLER(Closed::OnSignal));
    // The writer creates the missing folder itself.
    Check(w->Open(file.c_str(), 0, 0, 2) == RESULT_OK, "Open under the non-ASCII path");
    for (int i = 0; i < kFrames; ++i) {
      CPacket* p = MakeFrame(units[(size_t)i], i);
      Check(p && w->WriteFrame(p) == RESULT_OK, "WriteFrame");
      if (p) p->Release();
    }
    Check(w->Close() == RESULT_OK, "Close of the writer");
    w->Detach(&closed, ZR_HANDLER(Closed::OnSignal));
    Check(closed.names.size() == 1 && closed.names[0] == file, "one segment announced, by its UTF-8 name");
    Check(w->Release() == 0, "the last Release ends the writer");
  }
  const DWORD attrs = GetFileAttributesW(wfile.c_str());
  Check(attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY),
        "the file exists under its UTF-16 name");

  {
    const std::string url = "filer://local?format=dav&filename=" + file;
    auto* r = static_cast<IZrStream*>(api.getInterface("IZrStreamFileR", url.c_str()));
    Check(r != nullptr, "a DAV reader from the table's get-interface");
    if (!r) return 1;
    Player player;
    r->Attach(&player, ZR_HANDLER(Player::OnSignal));
    CZrUrl source(url.c_str());
    Check(r->Open(&source) == RESULT_OK, "Open of the reader");
    {
      std::unique_lock<std::mutex> lock(player.mu);
      // Bounded, so that a reader that never ends fails instead of hanging.
      player.cv.wait_for(lock, std::chrono::seconds(60), [&] { return player.ended; });
    }
    Check(player.ended, "MSG_STREAM_END arrives");
    r->Close();
    r->Detach(&player, ZR_HANDLER(Player::OnSignal));
    r->Release();
    bool same = player.payloads.size() == (size_t)kFrames;
    for (int i = 0; same && i < kFrames; ++i) same = player.payloads[(size_t)i] == units[(size_t)i].first;
    Check(same, "every frame comes back as it was written");
  }

  if (keepIn.empty()) {
    DeleteFileW(wfile.c_str());
    RemoveDirectoryW(folder.c_str());
  } else {
    printf("kept %s\n", file.c_str());
  }
  Check(api.invalidate(nullptr) == 0, "invalidate answers 0");
  FreeLibrary(lib);
  printf("windows host: %d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
