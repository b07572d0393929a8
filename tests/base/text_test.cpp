// Strings, URLs and lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "zr_list.h"
#include "zr_string.h"
#include "zr_url.h"

namespace {

// Checks the string buffer, the URL splitter and the pointer list through their results and a few
// public fields. The string cases append, cut from the front and assign a string from its own
// text; the URL cases split a text into parts and expect null for an absent one. The list cases
// follow who owns the items: RemoveHead hands the item to the caller, while RemoveAll destroys
// what is left through the virtual DestroyItem.
TEST(StringTest, AppendFlushAndHelpers) {
  CZrString s(0, 5);
  EXPECT_EQ(s.m_length, 0u);
  s.Append("%s_%d.dav", "D:\\rec\\a", 3);
  s.AppendChar('x', 2);
  s.AppendDAT("\0yz", 3);  // bytes, a zero included
  EXPECT_EQ(s.m_length, 19u);
  // Cuts the seven characters of "D:\rec\" off the front. Twelve bytes remain, but the comparison
  // ends at the embedded zero, so "yz" is not seen.
  s.Flush(7);
  EXPECT_STREQ(s.c_str(), "a_3.davxx");
  s.Flush(100);
  EXPECT_EQ(s.m_length, 0u);
  EXPECT_STREQ(s.m_data, "");

  EXPECT_STREQ(CZrString::TrimL(" \t  a b"), "a b");
  EXPECT_EQ(CZrString::TrimL(nullptr), nullptr);
  EXPECT_TRUE(CZrString::IsEmpty(nullptr));
  EXPECT_TRUE(CZrString::IsEmpty(""));
  EXPECT_FALSE(CZrString::IsEmpty(" "));
  const char* t = "a_b_c.dav";
  EXPECT_EQ(CZrString::Find("_", t), t + 1);
  EXPECT_EQ(CZrString::ReverseFind("_", t), t + 3);
  EXPECT_EQ(CZrString::ReverseFind("x", t), nullptr);
  char* c = CZrString::Clone(t, 0);
  EXPECT_STREQ(c, t);
  free(c);
  EXPECT_TRUE(CZrString::EqualNoCase("IZRSTREAMFILEW", "IZrStreamFileW"));
  EXPECT_FALSE(CZrString::EqualNoCase("mp4 ", "mp4"));
}

TEST(StringTest, AssignFromItsOwnText) {
  CZrString s("hello world");
  // The source lies inside the buffer being replaced, so the text must be taken over before that
  // buffer is changed or released.
  s = s.c_str() + 6;
  EXPECT_STREQ(s.c_str(), "world");
  CZrString big;
  for (int i = 0; i < 1000; ++i) big.Append("%04d", i);
  EXPECT_EQ(big.m_length, 4000u);
  CZrString copy(big);
  // 4001 bytes take in the terminator after the 4000 digits.
  EXPECT_EQ(memcmp(copy.m_data, big.m_data, 4001), 0);
}

TEST(UrlTest, Components) {
  struct { const char* url; const char* scheme; const char* host; const char* query; } cases[] = {
      {"filew://local?format=dav&", "filew", "local", "format=dav&"},
      {"FILEW://Local?format=DAV&", "FILEW", "Local", "format=DAV&"},
      {"filer://local?format=dav&filename=C:\\rec\\a.dav&from=2023-05-01T10:00:00", "filer", "local",
       "format=dav&filename=C:\\rec\\a.dav&from=2023-05-01T10:00:00"},
      {"filew://local:80/x/y?q=1", "filew", "local", "q=1"},
      {"filew://local", "filew", "local", nullptr},   // no query
      {"filew://local?", "filew", "local", nullptr},  // empty query
      {"local?format=dav&", nullptr, nullptr, "format=dav&"},
      {"://local?format=dav&", nullptr, nullptr, "format=dav&"},
      {"filew://?format=dav&", "filew", nullptr, "format=dav&"},
      {"", nullptr, nullptr, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    CZrUrl u(c.url);
    EXPECT_STREQ(u.GetUrl(), c.url);
    EXPECT_STREQ(u.GetScheme(), c.scheme);
    EXPECT_STREQ(u.GetHost(), c.host);
    // EXPECT_STREQ tells null from "", so an empty query must come back as null.
    EXPECT_STREQ(u.GetQuery(), c.query);
  }
  CZrUrl a("filew://local?x=1");
  CZrUrl b;
  b = a;
  EXPECT_STREQ(b.GetHost(), "local");
  b = b.GetUrl();
  EXPECT_STREQ(b.GetQuery(), "x=1");
  EXPECT_EQ(CZrUrl("filew://h:8080/p").GetPort(), 8080);
}

struct CountingList : CZrListT<int> {
  int dropped = 0;
  void DestroyItem(void** slot) override {
    ++dropped;
    delete static_cast<int*>(*slot);
    *slot = nullptr;
  }
  // The call belongs here because a base destructor would no longer reach this DestroyItem.
  ~CountingList() override { RemoveAll(); }
};

TEST(ListTest, AddRemoveAndDrop) {
  CountingList l;
  for (int i = 0; i < 25; ++i) EXPECT_EQ(l.AddTail(new int(i)), i);
  int* h = l.RemoveHead();
  EXPECT_EQ(*h, 0);
  delete h;
  EXPECT_EQ(l.GetCount(), 24);
  EXPECT_EQ(*l[0], 1);
  EXPECT_EQ(*l.GetAt(23), 24);
  EXPECT_EQ(l.GetAt(24), nullptr);
  EXPECT_EQ(l.GetAt(-1), nullptr);
  // Alternating head removal and tail appends keep the order.
  for (int i = 25; i < 100; ++i) {
    l.AddTail(new int(i));
    delete l.RemoveHead();
  }
  EXPECT_EQ(*l[0], 76);
  l.RemoveAll();
  // Only the 24 items left, 76 to 99, are counted; those taken by RemoveHead never passed through
  // DestroyItem.
  EXPECT_EQ(l.dropped, 24);
  EXPECT_EQ(l.GetCount(), 0);
  EXPECT_EQ(l.RemoveHead(), nullptr);
}

}  // namespace
