// The Windows side of the platform layer: UTF-8 paths reach the system as
// UTF-16 (file opening, the disk check, folder creation, next names), 64-bit
// file positions, local time through the C runtime's zone, and the codec
// library of a build without libavcodec.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "local_file.h"
#include "zr_codec.h"
#include "zr_file.h"
#include "zr_fs.h"
#include "zr_g711.h"
#include "zr_time.h"

#undef GetMessage
#undef PostMessage

namespace {

std::string Utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s((size_t)n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
  s.resize((size_t)n - 1);
  return s;
}

bool IsFolderW(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsFileW(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A fresh folder under the temporary folder, removed with what it holds.
class TempFolder {
public:
  explicit TempFolder(const wchar_t* tag) {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    m_path = std::wstring(tmp) + L"zrwin_" + tag + L"_" + std::to_wstring(GetCurrentProcessId());
    Remove(m_path);
    CreateDirectoryW(m_path.c_str(), nullptr);
  }
  ~TempFolder() { Remove(m_path); }
  const std::wstring& Path() const { return m_path; }

private:
  static void Remove(const std::wstring& p) {
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW((p + L"\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring n = d.cFileName;
        if (n == L"." || n == L"..") continue;
        std::wstring c = p + L"\\" + n;
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          Remove(c);
        else
          DeleteFileW(c.c_str());
      } while (FindNextFileW(h, &d));
      FindClose(h);
    }
    RemoveDirectoryW(p.c_str());
  }
  std::wstring m_path;
};

// Names outside any one code page: the narrow open would mangle them.
const wchar_t kChinese[] = L"\u901A\u9053";
const wchar_t kAccented[] = L"caf\u00E9";

TEST(WindowsPathTest, OpenLocalFileNamesTheFileInUtf16) {
  TempFolder dir(L"open");
  const std::wstring wname = dir.Path() + L"\\" + kChinese + L"-" + kAccented + L".dav";
  const std::string name = Utf8(wname);

  FILE* f = OpenLocalFile(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite("abc", 1, 3, f), 3u);
  fclose(f);
  EXPECT_TRUE(IsFileW(wname));

  // Read back through the system's own wide open, and through ours.
  FILE* w = _wfopen(wname.c_str(), L"rb");
  ASSERT_NE(w, nullptr);
  char buf[4] = {0};
  EXPECT_EQ(fread(buf, 1, 4, w), 3u);
  fclose(w);
  EXPECT_STREQ(buf, "abc");
  FILE* r = OpenLocalFile(name.c_str(), "rb");
  ASSERT_NE(r, nullptr);
  fclose(r);
}

// (The base suite's own test of this ends on a narrow open of a UTF-8 name,
// which Windows does not take, and is left out here.)
TEST(WindowsFileTest, PositionsBeyondFourGiB) {
  TempFolder dir(L"pos");
  const std::string name = Utf8(dir.Path() + L"\\" + kChinese + L".bin");
  FILE* f = OpenLocalFile(name.c_str(), "wb+");
  ASSERT_NE(f, nullptr);
  // Past every 32-bit offset; the gap stays unwritten (sparse where the file
  // system allows).
  const int64_t distant = ((int64_t)5 << 30) + 3;
  ASSERT_EQ(ZrSeek64(f, distant, SEEK_SET), 0);
  ASSERT_EQ(fputc('x', f), 'x');
  EXPECT_EQ(ZrTell64(f), distant + 1);
  ASSERT_EQ(ZrFlush(f), 0);
  EXPECT_EQ(ZrFileLength(f), distant + 1);
  ASSERT_EQ(ZrSeek64(f, distant, SEEK_SET), 0);
  EXPECT_EQ(fgetc(f), 'x');
  ASSERT_EQ(ZrTruncate(f, 10), 0);
  EXPECT_EQ(ZrFileLength(f), 10);
  fclose(f);
}

TEST(WindowsFsTest, CreateFolderMakesEveryWideLevel) {
  TempFolder dir(L"mkdir");
  // Both separators, as hosts write them.
  const std::wstring leaf = dir.Path() + L"\\" + kChinese + L"/" + kAccented + L"\\2024";
  const std::string file = Utf8(leaf + L"\\cam.dav");
  EXPECT_EQ(ZrFSCreateFolder(file.c_str()), 0);
  EXPECT_TRUE(IsFolderW(dir.Path() + L"\\" + kChinese));
  EXPECT_TRUE(IsFolderW(leaf));
  // Existing folders are fine.
  EXPECT_EQ(ZrFSCreateFolder(file.c_str()), 0);

  // A file in the way of a folder level.
  const std::wstring blocker = dir.Path() + L"\\" + kAccented;
  FILE* f = _wfopen(blocker.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(ZrFSCreateFolder(Utf8(blocker + L"\\x\\cam.dav").c_str()), ZRFS_OPEN_FAILED);
}

TEST(WindowsFsTest, DiskCheckOnWideFolder) {
  TempFolder dir(L"disk");
  const std::wstring sub = dir.Path() + L"\\" + kChinese;
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  const std::string file = Utf8(sub + L"\\cam.dav");
  // A folder that does not exist yet is judged by its nearest existing one.
  const std::string deeper = Utf8(sub + L"\\a\\b\\cam.dav");

  const uint64_t saved = ZrFSGetDiskReserve();
  struct Case {
    uint64_t reserve;
    int want;
  } cases[] = {{0, ZRFS_OK}, {UINT64_MAX, ZRFS_DISK_FULL}};
  for (const Case& c : cases) {
    ZrFSSetDiskReserve(c.reserve);
    EXPECT_EQ(ZrFSCheckDiskFull(file.c_str()), c.want) << c.reserve;
    EXPECT_EQ(ZrFSCheckDiskFull(deeper.c_str()), c.want) << c.reserve;
  }
  ZrFSSetDiskReserve(saved);
}

TEST(WindowsFsTest, NextNameDoesNotReuseAWideName) {
  TempFolder dir(L"next");
  const std::wstring wclosed = dir.Path() + L"\\" + kChinese + L".dav";
  const std::string closed = Utf8(wclosed);
  CZrString next;
  ASSERT_EQ(ZrFSFileNameUpdate(closed.c_str(), &next), 0);
  const std::string first = next.c_str();
  ASSERT_FALSE(first.empty());
  // Once that name exists, the next call numbers past it.
  std::wstring wfirst(first.size() + 1, L'\0');
  wfirst.resize((size_t)MultiByteToWideChar(CP_UTF8, 0, first.c_str(), -1, &wfirst[0],
                                            (int)wfirst.size()) - 1);
  FILE* f = _wfopen(wfirst.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(ZrFSFileNameUpdate(closed.c_str(), &next), 0);
  const std::string second = next.c_str();
  EXPECT_NE(second, first);
  EXPECT_EQ(second.rfind(Utf8(dir.Path()), 0), 0u) << second;
}

TEST(WindowsTextTest, MultiByteIsTheAnsiCodePage) {
  if (GetACP() != 1252) GTEST_SKIP() << "code page " << GetACP();
  CZrString out;
  EXPECT_EQ(CZrString::Multi2UTF8("caf\xE9", out), 5);
  EXPECT_STREQ(out.c_str(), "caf\xC3\xA9");
  EXPECT_EQ(CZrString::Multi2UTF8("", out), 0);
  EXPECT_STREQ(out.c_str(), "");
}

// Local time comes from the C runtime's zone, set here through TZ.
class ZoneTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    m_had = tz != nullptr;
    if (tz) m_saved = tz;
  }
  void TearDown() override {
    _putenv_s("TZ", m_had ? m_saved.c_str() : "");
    _tzset();
  }
  static void Zone(const char* tz) {
    _putenv_s("TZ", tz);
    _tzset();
  }

private:
  bool m_had = false;
  std::string m_saved;
};

TEST_F(ZoneTest, PackedTimeFollowsTheZone) {
  // 2024-05-01 10:00:00 UTC and 2024-01-01 10:00:00 UTC.
  const int64_t summer = 1714557600, winter = 1704103200;
  struct Case {
    const char* tz;
    int64_t seconds;
    ZRTIME want;
  } cases[] = {
      {"UTC0", summer, ZrPackTime(2024, 5, 1, 10, 0, 0)},
      {"XYZ-3", summer, ZrPackTime(2024, 5, 1, 13, 0, 0)},
      {"XYZ+5", winter, ZrPackTime(2024, 1, 1, 5, 0, 0)},
  };
  // (No daylight-saving zone: Wine's C runtime keeps the first daylight rule
  // it worked out in a process, whatever TZ says later.)
  for (const Case& c : cases) {
    Zone(c.tz);
    CZrTime t;
    t.SetTime64(c.seconds, 250);
    EXPECT_EQ(t.GetTime(), c.want) << c.tz << " " << c.seconds;
    EXPECT_EQ(t.GetTime64(), c.seconds) << c.tz;
    EXPECT_EQ(t.GetMilliseconds(), c.seconds * 1000 + 250) << c.tz;
  }
}

}  // namespace

#if !defined(ZR_TEST_CODEC_HAS_LIBAVCODEC)
namespace {

struct Output : CZrObject {
  std::vector<int16_t> pcm;
  int packets = 0;
  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    if (id != ZR_MSG_CODEC_OUTPUT || !param1) return 0;
    CPacket* p = static_cast<CPacket*>(param1);
    ++packets;
    const int16_t* s = reinterpret_cast<const int16_t*>(p->FrameGetData());
    pcm.assign(s, s + p->FrameGetLength() / 2);
    return 0;
  }
};

CPacket* Audio(uint8_t codec, const std::vector<uint8_t>& bytes) {
  CPacket* p = CPacket::Acquire(ZR_HEAD_SIZE_E + (uint32_t)bytes.size());
  p->FrameInit();
  p->FrameSetType(ZR_FRAME_AUDIO);
  p->FrameSetCodec(codec);
  p->FrameSetChnNum(1);
  p->FrameSetFreq(8000);
  p->FrameSetBits(8);
  p->FrameSetLength((uint32_t)bytes.size());
  memcpy(p->FrameGetData(), bytes.data(), bytes.size());
  return p;
}

// Without libavcodec the codec keeps G.711 and refuses the rest, so that
// writers see a codec that does not take the packet.
TEST(WindowsCodecTest, WithoutLibavcodecOnlyG711) {
  IZrAudioCodec* c = ZrCodecGetInterface("IZrAudioCodec", 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Open(ZR_CODEC_MODE_ENCODE), ZR_CODEC_NOT_SUPPORTED);
  uint8_t config[8];
  EXPECT_EQ(c->GetConfig(config, sizeof config), ZR_CODEC_NOT_READY);
  ASSERT_EQ(c->Open(ZR_CODEC_MODE_DECODE), ZR_CODEC_OK);
  Output out;
  c->Attach(&out, ZR_HANDLER(Output::OnSignal));

  const std::vector<uint8_t> g711 = {0xD5, 0x55, 0x00, 0xFF};
  struct Case {
    uint8_t codec;
    int result;
    int packets;
  } cases[] = {
      {ZR_CODEC_G711A, ZR_CODEC_OK, 1},
      {ZR_CODEC_G711U, ZR_CODEC_OK, 1},
      {ZR_CODEC_G726_32K, ZR_CODEC_NOT_SUPPORTED, 0},
      {ZR_CODEC_G726_16K, ZR_CODEC_NOT_SUPPORTED, 0},
  };
  for (const Case& k : cases) {
    out.packets = 0;
    out.pcm.clear();
    CPacket* p = Audio(k.codec, g711);
    EXPECT_EQ(c->Input(p), k.result) << (int)k.codec;
    p->Release();
    EXPECT_EQ(out.packets, k.packets) << (int)k.codec;
    if (k.packets) {
      std::vector<int16_t> want(g711.size());
      if (k.codec == ZR_CODEC_G711A)
        DecodeAudioPCMA(g711.data(), (int)g711.size(), want.data());
      else
        DecodeAudioPCMU(g711.data(), (int)g711.size(), want.data());
      EXPECT_EQ(out.pcm, want) << (int)k.codec;
    }
  }
  c->Detach(&out, ZR_HANDLER(Output::OnSignal));
  EXPECT_EQ(c->Close(), ZR_CODEC_OK);
  EXPECT_EQ(c->Release(), 0u);
}

}  // namespace
#endif
