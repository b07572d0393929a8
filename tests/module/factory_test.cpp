// The factory's choices and the two forms of Release.
#include <gtest/gtest.h>

#include <cstring>

#include "zr_record.h"

namespace {

// Drives the factory through table-driven and hand-written calls, then exercises the reference
// counts of what it hands out. A row gives an interface name and a URL; the expected format
// doubles as the verdict, since null means the factory must refuse. An accepted object starts with
// one reference, so one Release ends the local file kinds, while the jpg writer survives zero and
// has to be deleted by the test. The later tests check the exported function table and the answers
// of a freshly created object on which nothing has been opened.
struct Case {
  const char* name;
  const char* url;
  const char* format;  // null: no object
};

TEST(FactoryTest, NameSchemeHostAndFormatChooseTheClass) {
  const Case cases[] = {
      {"IZrStreamFileW", "filew://local?format=dav&", "dav"},
      {"IZRSTREAMFILEW", "FILEW://Local?format=DAV&", "dav"},
      {"izrstreamfilew", "filew://LOCAL?format=Jpg&", "jpg"},
      {"IZrStreamFileW", "filew://local?format=dav", nullptr},          // no "&" after the value
      {"IZrStreamFileW", "filew://local?format=&", nullptr},            // empty value
      {"IZrStreamFileW", "filew://local?format=dav &", nullptr},        // value with a blank
      {"IZrStreamFileW", "filew://local?a=1&format=jpg&b=2", "jpg"},    // value ends at the first "&"
      {"IZrStreamFileW", "filew://local?format=davdavdavdavdav&", nullptr},   // 15 characters: no format
      {"IZrStreamFileW", "filew://local?format=davdavdavdavdavd&", nullptr},  // 16: cannot be held
      {"IZrStreamFileW", "filew://local?format=xyz&", nullptr},
      {"IZrStreamFileW", "filer://local?format=dav&", nullptr},         // reader scheme
      {"IZrStreamFileW", "filew://remote?format=dav&", nullptr},
      {"IZrStreamFileW", "filew://local", nullptr},                     // no query
      {"IZrStreamFileW", "local?format=dav&", nullptr},                 // no scheme
      {"IZrStreamFileW", "filew://?format=dav&", nullptr},              // no host
      {"IZrStreamFileR", "filer://local?format=dav&filename=x.dav", "dav"},
      {"IZrStreamFileR", "filer://local?format=jpg&", nullptr},         // jpg is for writers only
      {"IZrStreamFileR", "filew://local?format=dav&", nullptr},         // writer scheme
      {"IZrStream", "filer://local?format=dav&", nullptr},
      {"", "filew://local?format=dav&", nullptr},
      {"IZrStreamFileW", "", nullptr},
      {nullptr, "filew://local?format=dav&", nullptr},
      {"IZrStreamFileW", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The table holds null names and URLs, and building a std::string from a null pointer is
    // undefined, so both are replaced before the trace text is made.
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " " + (c.url ? c.url : "(null)"));
    IZrInterface* o = ZrRecordGetInterface(c.name, c.url);
    if (!c.format) {
      EXPECT_EQ(o, nullptr);
      continue;
    }
    // ASSERT leaves the test at the first wrongly refused row, because the lines below dereference
    // the object; later rows are then not run.
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->GetFormat(), c.format);
    // Index 4 is the last letter of the scheme: "filew" gives 'w' and "filer" gives 'r'. Both
    // cases are accepted because the table has an upper-case URL. The object must answer with its
    // canonical name even when asked for as "izrstreamfilew".
    EXPECT_STREQ(o->GetName(), c.url[4] == 'w' || c.url[4] == 'W' ? "IZrStreamFileW" : "IZrStreamFileR");
    if (strcmp(c.format, "jpg") == 0)
      delete o;  // its Release never destroys it
    else
      EXPECT_EQ(o->Release(), 0u);
  }
}

TEST(FactoryTest, LocalFileObjectsDestroyThemselvesAtZero) {
  for (const char* url : {"filew://local?format=dav&", "filer://local?format=dav&"}) {
    SCOPED_TRACE(url);
    IZrInterface* o = ZrRecordGetInterface(url[4] == 'w' ? "IZrStreamFileW" : "IZrStreamFileR", url);
    ASSERT_NE(o, nullptr);
    // The object comes back already holding one reference, so this AddRef makes two and two
    // Releases are needed to reach zero.
    EXPECT_EQ(o->AddRef(), 2u);
    EXPECT_EQ(o->Release(), 1u);
    EXPECT_EQ(o->Release(), 0u);  // gone: a leak or double free shows under ASan
  }
}

TEST(FactoryTest, JpegWriterReleaseNeverDestroys) {
  IZrInterface* o = ZrRecordGetInterface("IZrStreamFileW", "filew://local?format=jpg&");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Release(), 0u);
  auto* w = static_cast<IZrStreamFileW*>(o);
  EXPECT_EQ(w->SetSplit(1), 0);  // still usable
  EXPECT_STREQ(w->GetFormat(), "jpg");
  // The count did drop to zero above, so this goes from 0 to 1. The object has to be deleted by
  // hand whatever the count says.
  EXPECT_EQ(w->AddRef(), 1u);
  delete w;
}

TEST(FactoryTest, ApiTableAndLifecycleExports) {
  EXPECT_EQ(ZrRecordGetAPI(nullptr), RESULT_INVALID_ARG);
  ZrRecordAPI table;
  memset(&table, 0, sizeof table);
  int marker = 0;
  // A recognisable address in the reserved field shows whether filling the table leaves that field
  // alone; the zeroed table by itself could not tell "untouched" from "set to null".
  table.reserved = &marker;
  ASSERT_EQ(ZrRecordGetAPI(&table), RESULT_OK);
  EXPECT_EQ(table.reserved, &marker);
  EXPECT_EQ(table.initialize, table.invalidate);
  // Invalidate comes first and the calls repeat, so neither export may depend on a matching
  // earlier call or on being called once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ZrRecordInvalidate(nullptr), 0);
    EXPECT_EQ(table.initialize(nullptr), 0);
    EXPECT_EQ(ZrRecordInitialize(nullptr), 0);
  }
  IZrInterface* o = table.getInterface("IZrStreamFileW", "filew://local?format=dav&");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Release(), 0u);
}

TEST(FactoryTest, InterfaceDefaults) {
  IZrInterface* o = ZrRecordGetInterface("IZrStreamFileR", "filer://local?format=dav&");
  ASSERT_NE(o, nullptr);
  // The defaults are called through the IZrStream base, so a reader class that overrides one of
  // them with another answer would fail here.
  auto* s = static_cast<IZrStream*>(o);
  EXPECT_EQ(s->SetString("anything"), 0);
  EXPECT_EQ(s->Reserved1(), 0);
  EXPECT_EQ(s->Reserved4(), RESULT_NOT_SUPPORTED);
  EXPECT_EQ(s->Reserved19(), RESULT_NOT_SUPPORTED);
  EXPECT_EQ(o->Release(), 0u);

  IZrInterface* w = ZrRecordGetInterface("IZrStreamFileW", "filew://local?format=dav&");
  auto* fw = static_cast<IZrStreamFileW*>(w);
  CPacket* none = nullptr;
  EXPECT_EQ(fw->WriteFrame(none), RESULT_NOT_READY);  // nothing open yet
  EXPECT_EQ(w->Release(), 0u);
}

}  // namespace
