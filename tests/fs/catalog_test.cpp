// The catalogue of recordings on both back-ends, one table of cases: SQLite
// in a scratch folder, and PostgreSQL on a server the test starts itself.
#include "zr_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pg_test_server.h"
#include "test_util.h"

namespace {

using zrtest::PgTestServer;
using zrtest::ScratchDir;

// Builds a row whose values can be told apart when they come back. The local times are plain
// markers such as "s1000", so a test sees that the text is stored as given. The id, audio codec
// and protected flag keep the defaults of ZrSegmentRow.
ZrSegmentRow Row(const std::string& camera, const std::string& path, int64_t startMs, int64_t endMs,
                 int64_t bytes = 1000) {
  ZrSegmentRow r;
  r.root = "";
  r.camera = camera;
  r.path = path;
  r.format = "dav";
  r.startMs = startMs;
  r.endMs = endMs;
  r.startLocal = "s" + std::to_string(startMs);
  r.endLocal = "e" + std::to_string(endMs);
  r.bytes = bytes;
  // One frame per 40 ms, in whole numbers: 1000 to 2000 gives 25, and a span of 1 ms gives 0.
  r.frames = (endMs - startMs) / 40;
  r.videoCodec = 1;
  r.width = 320;
  r.height = 240;
  r.reason = "next";
  return r;
}

std::vector<std::string> Paths(const std::vector<ZrSegmentRow>& rows) {
  std::vector<std::string> p;
  for (const ZrSegmentRow& r : rows) p.push_back(r.path);
  return p;
}

// The parameter names the back-end and must equal what Kind() answers, so a URL that opened the
// wrong back-end fails in SetUp.
class CatalogTest : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    if (std::string(GetParam()) == "sqlite") {
      // The / binds tighter than the +, so the scratch path is joined first and the scheme is put
      // before the result.
      m_url = "sqlite:" + m_dir / "recordings.db";
    } else {
      PgTestServer& pg = PgTestServer::Shared();
      // Skipping inside SetUp also skips the test body, so no case runs with a null m_cat when the
      // server is not there.
      if (pg.Url().empty()) GTEST_SKIP() << pg.Why();
      m_url = pg.Url();
    }
    std::string error;
    m_cat = ZrCatalogOpen(m_url, error);
    ASSERT_TRUE(m_cat) << error;
    ASSERT_STREQ(m_cat->Kind(), GetParam());
    // Each case its own root, so that a shared server needs no cleaning.
    m_root = std::string("/case/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  ZrSegmentRow R(const std::string& camera, const std::string& path, int64_t s, int64_t e, int64_t bytes = 1000) {
    ZrSegmentRow r = Row(camera, path, s, e, bytes);
    r.root = m_root;
    return r;
  }
  // An empty camera selects every camera of this case's root. The check is an EXPECT because an
  // ASSERT cannot be used in a function that returns a value.
  std::vector<ZrSegmentRow> All(const std::string& camera = "") {
    ZrSegmentQuery q;
    q.root = m_root;
    q.camera = camera;
    std::vector<ZrSegmentRow> rows;
    std::string error;
    EXPECT_TRUE(m_cat->Query(q, rows, error)) << error;
    return rows;
  }

  // Declared before m_cat, so it is destroyed after it: the catalogue closes before its folder is
  // removed.
  ScratchDir m_dir{"zrcatalog-"};
  std::string m_url, m_root;
  std::unique_ptr<IZrCatalog> m_cat;
};

TEST_P(CatalogTest, RowsComeBackFieldByFieldAndQueriesSelectByCameraAndSpan) {
  std::string error;
  ZrSegmentRow a = R("cam1", "cam1/a.dav", 1000, 2000);
  a.audioCodec = 4;
  a.format = "mp4";
  ASSERT_TRUE(m_cat->AddSegments({a, R("cam1", "cam1/b.dav", 2000, 3000), R("cam2", "cam2/a.dav", 1500, 2500)},
                                 error)) << error;
  std::vector<ZrSegmentRow> rows = All();
  ASSERT_EQ(rows.size(), 3u);
  // The order is by start time across cameras, not by insertion or path: 1000, 1500, 2000.
  EXPECT_EQ(Paths(rows), (std::vector<std::string>{"cam1/a.dav", "cam2/a.dav", "cam1/b.dav"}));
  const ZrSegmentRow& g = rows[0];
  EXPECT_GT(g.id, 0);
  EXPECT_EQ(g.root, m_root);
  EXPECT_EQ(g.camera, "cam1");
  EXPECT_EQ(g.format, "mp4");
  EXPECT_EQ(g.startMs, 1000);
  EXPECT_EQ(g.endMs, 2000);
  EXPECT_EQ(g.startLocal, "s1000");
  EXPECT_EQ(g.endLocal, "e2000");
  EXPECT_EQ(g.bytes, 1000);
  EXPECT_EQ(g.frames, 25);
  EXPECT_EQ(g.videoCodec, 1);
  EXPECT_EQ(g.audioCodec, 4);
  EXPECT_EQ(g.width, 320);
  EXPECT_EQ(g.height, 240);
  EXPECT_EQ(g.reason, "next");
  EXPECT_FALSE(g.isProtected);

  struct Case {
    const char* camera;
    int64_t from, to;
    std::vector<std::string> paths;
  } cases[] = {
      {"cam1", INT64_MIN, INT64_MAX, {"cam1/a.dav", "cam1/b.dav"}},
      {"", 2600, 2700, {"cam1/b.dav"}},               // inside one segment
      {"", 2000, 2000, {"cam1/a.dav", "cam2/a.dav", "cam1/b.dav"}},  // touching ends count
      {"cam2", 3000, 9000, {}},
      {"", 0, 999, {}},
  };
  // A row matches when it starts no later than `to` and ends no earlier than `from`. For
  // 2000..2000, cam1/a ends there, cam1/b starts there and cam2/a (1500 to 2500) contains it, so
  // all three come back. For 0..999 the earliest row starts 1 ms too late.
  for (const Case& c : cases) {
    ZrSegmentQuery q;
    q.root = m_root;
    q.camera = c.camera;
    q.fromMs = c.from;
    q.toMs = c.to;
    std::vector<ZrSegmentRow> got;
    ASSERT_TRUE(m_cat->Query(q, got, error)) << error;
    EXPECT_EQ(Paths(got), c.paths) << c.camera << " " << c.from << ".." << c.to;
  }
  // Another root sees none of them.
  ZrSegmentQuery other;
  // The stored root is the beginning of this one, so the query also shows that a longer root does
  // not pick up the rows of a shorter one.
  other.root = m_root + "/other";
  std::vector<ZrSegmentRow> none;
  ASSERT_TRUE(m_cat->Query(other, none, error));
  EXPECT_TRUE(none.empty());
}

TEST_P(CatalogTest, AddingAPathAgainReplacesItsRowAndKeepsItProtected) {
  std::string error;
  ASSERT_TRUE(m_cat->AddSegment(R("cam1", "cam1/a.dav", 1000, 2000), error)) << error;
  int64_t changed = 0;
  // A span of a single instant is enough, as 1500 lies inside 1000 to 2000.
  ASSERT_TRUE(m_cat->SetProtected(m_root, "cam1", 1500, 1500, true, &changed, error)) << error;
  EXPECT_EQ(changed, 1);
  // Same root and path, but a new end and size. The protected flag is not set here, so the true
  // expected below can only have been kept from the earlier row.
  ZrSegmentRow again = R("cam1", "cam1/a.dav", 1000, 2600, 5000);
  again.reason = "indexed";
  ASSERT_TRUE(m_cat->AddSegment(again, error)) << error;
  std::vector<ZrSegmentRow> rows = All();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].endMs, 2600);
  EXPECT_EQ(rows[0].bytes, 5000);
  EXPECT_EQ(rows[0].reason, "indexed");
  EXPECT_TRUE(rows[0].isProtected);
}

TEST_P(CatalogTest, ProtectedRowsAreLeftOutOfTheDeletableOnesAndTotalsCountEveryRow) {
  std::string error;
  ASSERT_TRUE(m_cat->AddSegments({R("cam1", "a", 0, 100, 10), R("cam1", "b", 100, 200, 20),
                                  R("cam2", "c", 150, 300, 40), R("cam1", "d", 300, 400, 80)},
                                 error)) << error;
  int64_t changed = 0;
  // On cam1 the span 50..150 meets a (0 to 100) and b (100 to 200), while d starts at 300. Row c
  // touches 150 but belongs to cam2, so two rows change.
  ASSERT_TRUE(m_cat->SetProtected(m_root, "cam1", 50, 150, true, &changed, error)) << error;
  EXPECT_EQ(changed, 2);
  ZrSegmentQuery q;
  q.root = m_root;
  q.unprotectedOnly = true;
  q.limit = 1;
  std::vector<ZrSegmentRow> oldest;
  ASSERT_TRUE(m_cat->Query(q, oldest, error)) << error;
  EXPECT_EQ(Paths(oldest), std::vector<std::string>{"c"});
  // A limit of 0 means no limit. The result also replaces what the vector held: appending would
  // leave c, d, c.
  q.limit = 0;
  q.newestFirst = true;
  ASSERT_TRUE(m_cat->Query(q, oldest, error)) << error;
  EXPECT_EQ(Paths(oldest), (std::vector<std::string>{"d", "c"}));
  // The count is of the rows selected, not of those whose flag flips: c and d were unprotected
  // already, and still 4 is expected.
  ASSERT_TRUE(m_cat->SetProtected(m_root, "", 0, 1000, false, &changed, error)) << error;
  EXPECT_EQ(changed, 4);
  int64_t bytes = 0, segments = 0;
  ASSERT_TRUE(m_cat->Totals(m_root, &bytes, &segments, error)) << error;
  // 10 + 20 + 40 + 80; protection plays no part in the totals.
  EXPECT_EQ(bytes, 150);
  EXPECT_EQ(segments, 4);
  std::vector<ZrCameraRange> cams;
  ASSERT_TRUE(m_cat->Cameras(m_root, cams, error)) << error;
  ASSERT_EQ(cams.size(), 2u);
  EXPECT_EQ(cams[0].camera, "cam1");
  EXPECT_EQ(cams[0].firstMs, 0);
  EXPECT_EQ(cams[0].lastMs, 400);
  EXPECT_EQ(cams[0].segments, 3);
  // Rows a, b and d: 10 + 20 + 80.
  EXPECT_EQ(cams[0].bytes, 110);
  EXPECT_EQ(cams[1].camera, "cam2");
  // A path without a row is passed over; the call succeeds and the other two are still removed.
  ASSERT_TRUE(m_cat->RemoveSegments(m_root, {"a", "missing", "d"}, error)) << error;
  EXPECT_EQ(Paths(All()), (std::vector<std::string>{"b", "c"}));
}

TEST_P(CatalogTest, AnOpenMarkLastsUntilItsSegmentsRowIsAdded) {
  std::string error;
  ZrOpenMark m{m_root, "cam1", "cam1/a.dav", "dav", 1234};
  ASSERT_TRUE(m_cat->MarkOpen(m, error)) << error;
  ASSERT_TRUE(m_cat->MarkOpen(ZrOpenMark{m_root, "cam2", "cam2/a.dav", "avi", 99}, error)) << error;
  std::vector<ZrOpenMark> marks;
  ASSERT_TRUE(m_cat->OpenMarks(m_root, "cam1", marks, error)) << error;
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].path, "cam1/a.dav");
  EXPECT_EQ(marks[0].format, "dav");
  EXPECT_EQ(marks[0].openedMs, 1234);
  // Adding the row with the same root and path takes the mark away, with no call to ClearOpen. The
  // mark of cam2 must stay.
  ASSERT_TRUE(m_cat->AddSegment(R("cam1", "cam1/a.dav", 1234, 2000), error)) << error;
  ASSERT_TRUE(m_cat->OpenMarks(m_root, "", marks, error)) << error;
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].camera, "cam2");
  // Drops a mark for which no row was added.
  ASSERT_TRUE(m_cat->ClearOpen(m_root, "cam2/a.dav", error)) << error;
  ASSERT_TRUE(m_cat->OpenMarks(m_root, "", marks, error)) << error;
  EXPECT_TRUE(marks.empty());
}

// Recorders of one root each have a connection of their own; none of their
// rows may be lost while they write at once.
TEST_P(CatalogTest, SixteenWritersAtOnceLoseNoRow) {
  const int kWriters = 16, kRows = 40;
  std::vector<std::thread> threads;
  // Sized before the threads start, one string for each, so no thread writes to another's string
  // and the vector does not move under them.
  std::vector<std::string> errors(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, because the loop changes w while the threads run.
    threads.emplace_back([&, w] {
      std::unique_ptr<IZrCatalog> c = ZrCatalogOpen(m_url, errors[w]);
      if (!c) return;
      for (int i = 0; i < kRows; ++i) {
        std::string cam = "cam" + std::to_string(w);
        ZrSegmentRow r = R(cam, cam + "/" + std::to_string(i) + ".dav", i * 1000, i * 1000 + 999);
        // Each row is marked open and then added, as a recorder would do. A failure ends this
        // writer and leaves its message in errors for the check after the join.
        if (!c->MarkOpen(ZrOpenMark{m_root, cam, r.path, "dav", r.startMs}, errors[w]) ||
            !c->AddSegment(r, errors[w]))
          return;
      }
    });
  }
  // Joining first makes it sound to read the errors and count the rows: 16 writers of 40 rows give
  // 640.
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(All().size(), (size_t)(kWriters * kRows));
  std::vector<ZrOpenMark> marks;
  std::string error;
  ASSERT_TRUE(m_cat->OpenMarks(m_root, "", marks, error)) << error;
  EXPECT_TRUE(marks.empty());
}

// The parameter also serves as the suffix of the test name, so it may hold only characters that
// GoogleTest allows in names.
INSTANTIATE_TEST_SUITE_P(Backends, CatalogTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// What cannot serve as a catalogue is refused with a message that names it.
TEST(CatalogOpen, WhatIsNotACatalogueIsRefusedByName) {
  ScratchDir dir("zrcatalog-");
  const std::string garbage = dir / "garbage.db";
  {
    FILE* f = fopen(garbage.c_str(), "wb");
    ASSERT_TRUE(f);
    // fputc keeps the low byte, so the file begins 3, 10, 17 and lacks the header of a SQLite
    // database.
    for (int i = 0; i < 4096; ++i) fputc(i * 7 + 3, f);
    fclose(f);
  }
  const std::string foreign = dir / "foreign.db";
  {
    // A new file in the same folder opens, so the refusals below are not due to the folder itself.
    std::string error;
    std::unique_ptr<IZrCatalog> c = ZrCatalogOpen("sqlite:" + dir / "tmp.db", error);
    ASSERT_TRUE(c) << error;
  }
  int st = 0;
  // A valid SQLite database with a table of another kind, which must be told apart from a damaged
  // file.
  zrtest::RunCommand("sqlite3 " + foreign + " 'CREATE TABLE other (x)'", &st);
  ASSERT_EQ(st, 0) << "the sqlite3 program makes the foreign database";
  struct Case {
    std::string url;
    std::string says;
  } cases[] = {
      {"sqlite:" + garbage, garbage},
      {"sqlite:" + foreign, "not a catalogue"},
      {"sqlite:" + dir / "no/such/folder/x.db", "cannot open the catalogue"},
      {"sqlite:", "names no file"},
      {"mysql://host/db", "neither sqlite:PATH nor postgresql://"},
      {"postgresql:host=" + dir.path() + " dbname=none connect_timeout=2", "cannot connect"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ZrCatalogOpen(c.url, error)) << c.url;
    // Each message must contain its own phrase, so a refusal for another reason does not pass.
    EXPECT_NE(error.find(c.says), std::string::npos) << c.url << ": " << error;
  }
}

// A catalogue that another process holds locked longer than the wait fails
// the call with a message rather than hanging.
TEST(CatalogOpen, ALockedSqliteCatalogueFailsAfterTheWait) {
  ScratchDir dir("zrcatalog-");
  const std::string url = "sqlite:" + dir / "recordings.db";
  std::string error;
  ZrCatalogSetBusyTimeout(200);
  std::unique_ptr<IZrCatalog> c = ZrCatalogOpen(url, error);
  // Put back before the first ASSERT, so that an early return cannot leave the short wait to later
  // tests.
  ZrCatalogSetBusyTimeout(10000);
  ASSERT_TRUE(c) << error;
  ASSERT_TRUE(c->AddSegment(Row("cam", "x.dav", 0, 1), error)) << error;
  // Another process opens a write transaction and keeps it.
  FILE* p = popen(("sqlite3 " + dir / "recordings.db" + " >/dev/null").c_str(), "w");
  ASSERT_TRUE(p);
  // BEGIN IMMEDIATE takes the write lock at once. The pipe stays open, so sqlite3 waits for more
  // input with the transaction unfinished.
  fputs("BEGIN IMMEDIATE;\nUPDATE segments SET protected=1;\nSELECT 'held';\n", p);
  // Without the flush the commands would stay in this process's buffer and no lock would be taken.
  fflush(p);
  // Gives the other process time to start and take the lock; its output is discarded, so nothing
  // signals that it has.
  usleep(300 * 1000);
  EXPECT_FALSE(c->AddSegment(Row("cam", "y.dav", 0, 1), error));
  EXPECT_NE(error.find("locked"), std::string::npos) << error;
  EXPECT_NE(error.find("recordings.db"), std::string::npos) << error;
  fputs("ROLLBACK;\n.quit\n", p);
  // Waits for the other process to exit, so its lock is gone before the next write.
  pclose(p);
  // The same connection and the same row as the failed call: a timeout leaves the catalogue
  // usable.
  EXPECT_TRUE(c->AddSegment(Row("cam", "y.dav", 0, 1), error)) << error;
}

}  // namespace
