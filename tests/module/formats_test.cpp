// The module's table of formats as a host reads it through the factory, and
// what each row promises: its writer and reader from the factory, segment
// names with its split extension, descriptions of its own recordings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packet_util.h"
#include "test_util.h"
#include "zr_fs.h"
#include "zr_msg.h"
#include "zr_record.h"

using namespace zrtest;

namespace {

const char kTableName[] = "IZrFormatTable";
const char kTableUrl[] = "table://local?format=all&";

std::vector<ZrFormatInfo> Rows() {
  std::vector<ZrFormatInfo> rows;
  IZrInterface* o = ZrRecordGetInterface(kTableName, kTableUrl);
  if (!o) return rows;
  auto* t = static_cast<IZrFormatTable*>(o);
  for (uint32_t i = 0; i < t->GetCount(); ++i) rows.push_back(*t->GetRow(i));
  EXPECT_EQ(t->GetRow(t->GetCount()), nullptr);
  EXPECT_EQ(o->Release(), 0u);  // the module's texts outlive the object
  return rows;
}

std::vector<std::string> Extensions(const ZrFormatInfo& f) {
  std::istringstream in(f.extensions);
  std::vector<std::string> out;
  for (std::string e; in >> e;) out.push_back(e);
  return out;
}

TEST(FormatTable, FactoryAnswersOnlyItsOwnUrl) {
  const struct {
    const char* name;
    const char* url;
    bool table;
  } cases[] = {
      {"IZrFormatTable", "table://local?format=all&", true},
      {"izrformattable", "TABLE://Local?format=ALL&", true},
      {"IZrFormatTable", "table://local?format=all", false},  // no "&" after the value
      {"IZrFormatTable", "table://local?format=dav&", false},
      {"IZrFormatTable", "filer://local?format=all&", false},
      {"IZrFormatTable", "table://remote?format=all&", false},
      {"IZrStreamFileR", "table://local?format=all&", false},
      {"IZrStreamFileW", "filew://local?format=all&", false},  // "all" is no format
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.url);
    IZrInterface* o = ZrRecordGetInterface(c.name, c.url);
    if (!c.table) {
      EXPECT_EQ(o, nullptr);
      if (o) o->Release();
      continue;
    }
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->GetName(), "IZrFormatTable");
    EXPECT_EQ(o->AddRef(), 2u);
    EXPECT_EQ(o->Release(), 1u);
    EXPECT_EQ(o->Release(), 0u);  // destroyed: a leak or double free shows under ASan
  }
}

// Each row's writer and reader come from the factory under its name, and
// only where the row says so; names and extensions are unique.
TEST(FormatTable, RowsAgreeWithTheFactory) {
  std::vector<ZrFormatInfo> rows = Rows();
  ASSERT_GE(rows.size(), 4u);
  std::set<std::string> names, extensions;
  for (const ZrFormatInfo& f : rows) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(names.insert(f.name).second);
    std::vector<std::string> ext = Extensions(f);
    ASSERT_FALSE(ext.empty());
    for (const std::string& e : ext) EXPECT_TRUE(extensions.insert(e).second) << e;
    const bool segments = !(f.lacks & ZR_FORMAT_NO_SEGMENTS);
    EXPECT_EQ(segments, f.splitExtension[0] != '\0');
    if (segments) {
      EXPECT_EQ(std::string(f.splitExtension), "." + ext[0]);
    }

    std::string wurl = std::string("filew://local?format=") + f.name + "&";
    IZrInterface* w = ZrRecordGetInterface("IZrStreamFileW", wurl.c_str());
    EXPECT_EQ(w != nullptr, !(f.lacks & ZR_FORMAT_NO_WRITER));
    if (w) {
      EXPECT_STREQ(w->GetFormat(), f.name);
      if (w->Release() == 0 && (f.lacks & ZR_FORMAT_HOLDER_DELETES)) delete w;
    }
    std::string rurl = std::string("filer://local?format=") + f.name + "&filename=x";
    IZrInterface* r = ZrRecordGetInterface("IZrStreamFileR", rurl.c_str());
    EXPECT_EQ(r != nullptr, !(f.lacks & ZR_FORMAT_NO_READER));
    if (r) {
      EXPECT_STREQ(r->GetFormat(), f.name);
      EXPECT_EQ(r->Release(), 0u);
    }
  }
  // What hosts already rely on.
  for (const char* n : {"dav", "avi", "mp4", "jpg"}) EXPECT_EQ(names.count(n), 1u) << n;
}

// Keeps the names that a writer announces closed.
class Closed : public CZrObject {
public:
  std::vector<std::string> files;
  int OnSignal(CZrObject*, uint32_t id, void* param1, void*) {
    if (id == MSG_FILE_CLOSED && param1)
      files.push_back(static_cast<const char*>(static_cast<const CZrMsg*>(param1)->m_param1));
    return 0;
  }
};

using Bytes = std::vector<uint8_t>;

// An H.264 key frame: SPS, PPS and an IDR slice after start codes; large
// enough that one makes a DAV file that its description scan takes (4 KiB).
constexpr size_t kSlice = 4200;

CPacket* KeyFrame(int64_t ms) {
  const Bytes nals[] = {{0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10},
                        {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0},
                        Bytes(kSlice, 0x11)};
  Bytes payload;
  for (const Bytes& n : nals) {
    payload.insert(payload.end(), {0, 0, 0, 1});
    payload.insert(payload.end(), n.begin(), n.end());
  }
  payload[payload.size() - kSlice] = 0x65;
  PacketFields f;
  f.type = ZR_FRAME_VIDEO_KEY;
  f.time = CZrTime(ZrPackTime(2024, 5, 1, 10, 0, 0), 0);
  f.time.Add(ms);
  f.ts = ms;
  return NewPacket(f, payload);
}

// Every row with segments: its writer, split on and cut every second,
// names the following segments with the row's split extension, and
// ZrRecordGetFileDesc reads each segment with the row's reader.
TEST(FormatTable, EachRowReadsWhatItsWriterWrote) {
  setenv("TZ", "UTC", 1);
  tzset();
  ScratchDir dir("zr-formats-");
  CZrFileDescList list;
  std::vector<std::pair<std::string, CZrFileDesc*>> described;
  for (const ZrFormatInfo& f : Rows()) {
    if (f.lacks & (ZR_FORMAT_NO_SEGMENTS | ZR_FORMAT_NO_WRITER | ZR_FORMAT_NO_READER)) {
      // Skipped by the walk, whatever the file.
      list.AddTail(new CZrFileDesc((std::string("filer://local?format=") + f.name + "&filename=" +
                                    (dir / "none"))
                                       .c_str()));
      continue;
    }
    SCOPED_TRACE(f.name);
    std::string wurl = std::string("filew://local?format=") + f.name + "&";
    auto* w = static_cast<IZrStreamFileW*>(ZrRecordGetInterface("IZrStreamFileW", wurl.c_str()));
    ASSERT_NE(w, nullptr);
    Closed closed;
    w->Attach(&closed, ZR_HANDLER(Closed::OnSignal));
    ASSERT_EQ(w->SetSplit(1), 0);
    const std::string first = dir / (std::string("cam.") + Extensions(f)[0]);
    ASSERT_EQ(w->Open(first.c_str(), 0, 1, 2), 0);
    for (int64_t ms = 0; ms <= 3000; ms += 500) {
      CPacket* p = KeyFrame(ms);
      ASSERT_EQ(w->WriteFrame(p), 0) << ms;
      p->Release();
    }
    EXPECT_EQ(w->Close(), 0);
    w->Detach(&closed, ZR_HANDLER(Closed::OnSignal));
    EXPECT_EQ(w->Release(), 0u);
    ASSERT_GE(closed.files.size(), 2u);
    EXPECT_EQ(closed.files[0], first);
    EXPECT_EQ(closed.files[1], dir / (std::string("cam_1") + f.splitExtension));
    for (const std::string& file : closed.files) {
      // The format value in capitals: the walk ignores case.
      std::string upper = f.name;
      for (char& c : upper) c = (char)toupper((unsigned char)c);
      std::string url = "filer://local?format=" + upper + "&filename=" + file;
      described.push_back({file, list.AddTail(new CZrFileDesc(url.c_str()))});
    }
  }
  ASSERT_FALSE(described.empty());
  EXPECT_EQ(ZrRecordGetFileDesc(&list), 0);
  for (const auto& d : described) {
    SCOPED_TRACE(d.first);
    EXPECT_FALSE(d.second->GetTimeS().IsEmpty());
    EXPECT_EQ(d.second->videoCodec, ZR_CODEC_H264);
  }
  for (CZrFileDesc* d = list.GetHead(); d; d = list.GetNext(d)) {
    bool ours = false;
    for (const auto& x : described) ours = ours || x.second == d;
    if (!ours) {
      EXPECT_TRUE(d->GetTimeS().IsEmpty()) << d->fileUrl.c_str();
    }
  }
}

}  // namespace
