// File descriptions: what the DAV reader finds at the head and the tail of a
// file, and the walk over a description list.
#include "formats.h"
#include "playback_test_util.h"

using namespace zrtest;

namespace {

// Each test writes its recordings into its own temporary directory, has a reader or the list walk
// describe them, and checks the description against the values that went into the records. SetUp
// runs before each test because the expectations are literal clock times.
class FileDesc : public ::testing::Test {
protected:
  void SetUp() override { UseUtc(); }
  TempDir dir;
};

// An empty time becomes "", so the tests can compare set and unset times alike as strings. A
// formatted time takes 23 characters plus the terminator, well within the 32 bytes.
std::string Iso(const CZrTime& t) {
  if (t.IsEmpty()) return "";
  char buf[32];
  return t.FormatISO8601(buf, sizeof buf);
}

// A start record, 30 frames at 10:00:01, and a last record whose payload of
// 4000 bytes leaves its start code alone in the last window.
Bytes EndFixture(const ERec& last) {
  ERec first;
  first.type = 0xE1;
  first.time = T(10, 0, 0);
  first.ms = 250;
  first.codec = 2;
  first.rateByte = 103;  // 26 frames per second
  first.width = 1280;
  first.height = 720;
  Bytes b = MakeE(first);
  // All 30 frames carry 10:00:01.000, so that is the end time a test sees when the last record is
  // refused.
  for (int i = 0; i < 30; ++i) {
    ERec f = first;
    f.type = 0xE0;
    f.time = T(10, 0, 1);
    f.ms = 0;
    f.length = 300;
    Append(b, MakeE(f));
  }
  Append(b, MakeE(last));
  return b;
}

TEST_F(FileDesc, StartComesFromTheFirstKeyRecord) {
  std::string path = dir.File("e.dav");
  ERec last;
  last.time = T(10, 0, 9);
  last.length = 4000;
  // The same bytes serve as the file's content and as the expected fileSize.
  Bytes file = EndFixture(last);
  WriteFile(path, file);
  Reader r;
  CZrFileDesc d(Url(path).c_str());
  EXPECT_EQ(r.GetFileDesc(&d), RESULT_OK);
  EXPECT_EQ(d.fileSize, file.size());
  EXPECT_EQ(d.videoCodec, 2);
  EXPECT_EQ(d.audioCodec, 0);  // no audio records
  // The rate is derived from the record's byte, not copied: 103 has to come out as 26.
  EXPECT_EQ(d.frameRate, 26u);
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 720);
  // The 250 ms belong to the first record alone. The frames after it have 0 ms, so a start taken
  // from one of them would show.
  EXPECT_EQ(Iso(d.GetTimeS()), "2023-05-01T10:00:00.250");
  EXPECT_EQ(Iso(d.GetTimeE()), "2023-05-01T10:00:09.000");
  // The reader is closed again and can describe the next file.
  EXPECT_FALSE(r.IsIndexed());
  EXPECT_EQ(r.DataEnd(), 0);
}

TEST_F(FileDesc, FamilyFStartRecord) {
  std::string path = dir.File("f.dav");
  DavFile f;
  // The byte is 57, and 57 & 31 = 25, so the bit worth 32 must not reach the frame rate. Width and
  // height are stored in units of 8 pixels: 240 * 8 = 1920 and 135 * 8 = 1080.
  f.Add(FD(300, T(12, 0, 0), 25 + 32, 240, 135));  // rate in the low 5 bits
  for (int i = 0; i < 30; ++i) f.Add(FC(300));
  // The FC records are built without a time, so the end time has to come from this closing record.
  f.Add(FD(4000, T(12, 0, 7), 25, 240, 135));
  WriteFile(path, f.bytes);
  Reader r;
  CZrFileDesc d(Url(path).c_str());
  EXPECT_EQ(r.GetFileDesc(&d), RESULT_OK);
  EXPECT_EQ(d.videoCodec, 1);
  EXPECT_EQ(d.audioCodec, 0);
  EXPECT_EQ(d.frameRate, 25u);
  EXPECT_EQ(d.width, 1920);
  EXPECT_EQ(d.height, 1080);
  EXPECT_EQ(Iso(d.GetTimeS()), "2023-05-01T12:00:00.000");
  EXPECT_EQ(Iso(d.GetTimeE()), "2023-05-01T12:00:07.000");
}

// Each case changes at most one property of the last record. The end time tells the outcome:
// 10:00:09 when the record was accepted, 10:00:01 when the reader fell back to the frames before
// it. The pair width 99 and width 100 marks the lower limit.
TEST_F(FileDesc, EndRecordMustLookLikeAFrame) {
  struct Case {
    const char* name;
    ERec last;
    const char* end;
  } cases[] = {
      {"valid", {}, "10:00:09"},
      {"0xEA", {}, "10:00:09"},
      {"rate 0", {}, "10:00:01"},
      {"width 99", {}, "10:00:01"},
      {"width 100", {}, "10:00:09"},
      {"height 10001", {}, "10:00:01"},
      {"codec 65", {}, "10:00:01"},
      // Such a record never lies whole in the file.
      {"length all ones", {}, "10:00:01"},
      {"length above 10 MiB", {}, "10:00:01"},
      {"before the start", {}, "10:00:01"},
      {"audio", {}, "10:00:01"},
  };
  for (Case& c : cases) {
    ERec& l = c.last;
    // Common values come first, since the cases below overwrite the time or the length. The names
    // must match the table exactly: one that matches no line leaves the record valid, as "valid"
    // does on purpose.
    l.time = T(10, 0, 9);
    l.length = 4000;
    std::string n = c.name;
    if (n == "0xEA") l.type = 0xEA;
    if (n == "rate 0") l.rateByte = 0;
    if (n == "width 99") l.width = 99;
    if (n == "width 100") l.width = 100;
    if (n == "height 10001") l.height = 10001;
    if (n == "codec 65") l.codec = 65;
    // The length is what the record claims, the payload what is really there. Without the separate
    // payload the fixture would need gigabytes of data.
    if (n == "length all ones") l.length = 0xFFFFFFFF, l.payload = 4000;
    // 10 MiB is 10 * 1024 * 1024 = 10485760, so this is one byte over.
    if (n == "length above 10 MiB") l.length = 10485761, l.payload = 4000;
    if (n == "before the start") l.time = T(9, 0, 0);
    if (n == "audio") l.type = 0xE3;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("end.dav");
    WriteFile(path, EndFixture(c.last));
    Reader r;
    CZrFileDesc d(Url(path).c_str());
    // A refused last record is no error; it only changes which record gives the end.
    EXPECT_EQ(r.GetFileDesc(&d), RESULT_OK);
    EXPECT_EQ(Iso(d.GetTimeE()), std::string("2023-05-01T") + c.end + ".000");
  }
}

TEST_F(FileDesc, AudioCodecIsThatOfTheAudioRecords) {
  struct Case {
    const char* name;
    Bytes audio;  // put between the frames; empty: none
    uint8_t codec;
  } cases[] = {
      {"none", {}, 0},
      {"A-law", [] { ERec a; a.type = 0xE3; a.codec = 4; a.length = 160; return MakeE(a); }(), 4},
      {"mu-law", [] { ERec a; a.type = 0xE3; a.codec = 5; a.length = 160; return MakeE(a); }(), 5},
      {"PCM", [] { ERec a; a.type = 0xE3; a.codec = 9; a.length = 320; return MakeE(a); }(), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = E(0xE1, T(10, 0, 0), 300);
    for (int i = 0; i < 20; ++i) {
      Append(b, E(0xE0, T(10, 0, 1), 300));
      // The audio goes in after the sixth of 20 frames, so video lies on both sides of it. For
      // "none" the empty bytes add nothing.
      if (i == 5) Append(b, c.audio);
    }
    std::string path = dir.File("audio.dav");
    WriteFile(path, b);
    Reader r;
    CZrFileDesc d(Url(path).c_str());
    EXPECT_EQ(r.GetFileDesc(&d), RESULT_OK);
    EXPECT_EQ(d.audioCodec, c.codec);
  }
  // Family F: A-law only when the 0xF0 format codes say so.
  DavFile f;
  f.Add(FD(300, T(12, 0, 0), 25, 240, 135));
  for (int i = 0; i < 20; ++i) f.Add(FC(300));
  f.Add(F0(160));
  f.Add(FD(4000, T(12, 0, 7), 25, 240, 135));
  std::string path = dir.File("f_audio.dav");
  WriteFile(path, f.bytes);
  Reader r;
  CZrFileDesc d(Url(path).c_str());
  EXPECT_EQ(r.GetFileDesc(&d), RESULT_OK);
  EXPECT_EQ(d.audioCodec, 4);
}

TEST_F(FileDesc, EndIsTheLastWholeQualifyingRecord) {
  // Frames at 10:00:01 .. 10:00:06 close together in the last window, then
  // a last frame at 10:00:07 that is whole or torn by the end of the file.
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "torn" : "whole");
    Bytes b = E(0xE1, T(10, 0, 0), 300);
    // The filler sets the start record well apart from the closing frames.
    Append(b, Filler(9000));
    for (unsigned s = 1; s <= 6; ++s) Append(b, E(0xE0, T(10, 0, s), 300));
    Bytes last = E(0xE0, T(10, 0, 7), 300);
    // 100 bytes cannot hold the payload of 300, so the record is incomplete although its beginning
    // is there. The end then falls back to 10:00:06.
    if (torn) last.resize(100);
    Append(b, last);
    std::string path = dir.File("end.dav");
    WriteFile(path, b);
    Reader r;
    CZrFileDesc d(Url(path).c_str());
    EXPECT_EQ(r.GetFileDesc(&d), RESULT_OK);
    EXPECT_EQ(Iso(d.GetTimeE()), torn ? "2023-05-01T10:00:06.000" : "2023-05-01T10:00:07.000");
  }
}

TEST_F(FileDesc, AudioStartCodeInsideAHeadIsNoAudioRecord) {
  // A key record at a whole second of a 60 fps stream: its millisecond,
  // codec and rate bytes read 00 00 01 F0, the start code of a family F
  // audio record, which the audio search must pass over.
  ERec key;
  key.type = 0xE1;
  key.time = T(10, 0, 0);
  key.ms = 0;
  key.codec = 1;
  key.rateByte = 0xF0;
  key.length = 300;
  Bytes b = MakeE(key);
  for (int i = 0; i < 20; ++i) {
    Append(b, E(0xE0, T(10, 0, 0), 300, (uint16_t)(i * 16 + 16)));
    if (i == 5) {
      ERec a;
      a.type = 0xE3;
      a.codec = 4;
      a.length = 160;
      Append(b, MakeE(a));
    }
  }
  std::string path = dir.File("audio60.dav");
  WriteFile(path, b);
  Reader r;
  CZrFileDesc d(Url(path).c_str());
  EXPECT_EQ(r.GetFileDesc(&d), RESULT_OK);
  EXPECT_EQ(d.frameRate, 60u);
  EXPECT_EQ(d.audioCodec, 4);
}

// Files of a few records, shorter than one search window (files of 1024
// bytes or fewer are not opened at all).
TEST_F(FileDesc, TinyFilesAreDescribedWhenTheyHoldWholeRecords) {
  ERec alaw;
  alaw.type = 0xE3;
  alaw.codec = 4;
  alaw.length = 160;
  Bytes torn = E(0xE0, T(10, 0, 2), 300);
  torn.resize(100);
  struct Case {
    const char* name;
    Bytes file;
    const char* start;  // "": none
    const char* end;
    uint8_t audio;
  } cases[] = {
      {"filler only", Filler(1100), "", "", 0},
      {"a key record alone", E(0xE1, T(10, 0, 0), 1100), "10:00:00", "10:00:00", 0},
      {"key record and frames",
       Cat({E(0xE1, T(10, 0, 0), 1100), E(0xE0, T(10, 0, 0), 50, 40), E(0xE0, T(10, 0, 1), 50)}), "10:00:00",
       "10:00:01", 0},
      {"with A-law", Cat({E(0xE1, T(10, 0, 0), 1100), MakeE(alaw), E(0xE0, T(10, 0, 1), 50)}), "10:00:00",
       "10:00:01", 4},
      {"last frame torn", Cat({E(0xE1, T(10, 0, 0), 1100), E(0xE0, T(10, 0, 1), 50), torn}), "10:00:00",
       "10:00:01", 0},
      {"key record and filler to 4000 bytes", Cat({E(0xE1, T(10, 0, 0), 1000), Filler(2980)}), "10:00:00",
       "10:00:00", 0},
      {"family F", Cat({FD(1100, T(12, 0, 0)), FC(50), F0(160), FD(100, T(12, 0, 1))}), "12:00:00", "12:00:01", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("tiny.dav");
    WriteFile(path, c.file);
    Reader r;
    CZrFileDesc d(Url(path).c_str());
    EXPECT_EQ(r.GetFileDesc(&d), RESULT_OK);
    EXPECT_EQ(d.fileSize, c.file.size());
    const std::string day = "2023-05-01T";
    EXPECT_EQ(Iso(d.GetTimeS()), *c.start ? day + c.start + ".000" : "");
    EXPECT_EQ(Iso(d.GetTimeE()), *c.end ? day + c.end + ".000" : "");
    EXPECT_EQ(d.audioCodec, c.audio);
    if (!*c.start) {
      EXPECT_EQ(d.width, 0);
    }
  }
}

TEST_F(FileDesc, StartPassesOverKeyRecordsWithBadDates) {
  // Two key records dated hour 26 (damage) before the first good one.
  Bytes b = Cat({E(0xE1, ZrPackTime(2023, 5, 1, 26, 0, 0), 300), E(0xE1, ZrPackTime(2023, 5, 1, 26, 0, 1), 300),
                 E(0xE1, T(10, 0, 2), 300)});
  for (int i = 0; i < 10; ++i) Append(b, E(0xE0, T(10, 0, 3), 300));
  std::string path = dir.File("baddate.dav");
  WriteFile(path, b);
  Reader r;
  CZrFileDesc d(Url(path).c_str());
  EXPECT_EQ(r.GetFileDesc(&d), RESULT_OK);
  EXPECT_EQ(Iso(d.GetTimeS()), "2023-05-01T10:00:02.000");
}

TEST_F(FileDesc, ListWalkFillsWhatItCanAndSkipsTheRest) {
  ERec last;
  last.time = T(10, 0, 9);
  last.length = 4000;
  std::string a = dir.File("a.dav"), b = dir.File("b.dav");
  WriteFile(a, EndFixture(last));
  last.time = T(10, 0, 8);
  WriteFile(b, EndFixture(last));

  struct Case {
    std::string url;
    bool filled;
    const char* end;
  } cases[] = {
      {Url(a), true, "10:00:09"},
      {"filer://local?format=DAV&filename=" + b, true, "10:00:08"},  // case ignored
      {"filer://local?format=jpg&filename=" + a, false, ""},
      {"filer://local?format=mp4&filename=" + a, false, ""},
      {"filer://local?format=avi&filename=" + a, false, ""},
      {"filer://local?filename=" + a + "&format=dav", false, ""},  // no "&" after the value
      {"filer://local?format=davdavdavdavdavdav&filename=" + a, false, ""},
      {Url(dir.File("missing.dav")), false, ""},
      {"filer://local?format=dav&file=" + a, false, ""},
      {Url(b), true, "10:00:08"},  // a failure before does not stop the walk
  };
  CZrFileDescList list;
  for (const Case& c : cases) list.AddTail(new CZrFileDesc(c.url.c_str()));
  EXPECT_EQ(ZrDescribeFiles(&list), RESULT_OK);
  const CZrFileDesc* d = list.GetHead();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_NE(d, nullptr);
    if (c.filled) {
      EXPECT_EQ(Iso(d->GetTimeS()), "2023-05-01T10:00:00.250");
      EXPECT_EQ(Iso(d->GetTimeE()), std::string("2023-05-01T") + c.end + ".000");
      EXPECT_EQ(d->width, 1280);
    } else {
      EXPECT_TRUE(d->GetTimeS().IsEmpty());
      EXPECT_TRUE(d->GetTimeE().IsEmpty());
      EXPECT_EQ(d->fileSize, 0u);
    }
    d = list.GetNext(d);
  }

  CZrFileDescList empty;
  EXPECT_EQ(ZrDescribeFiles(&empty), RESULT_OK);
  EXPECT_EQ(ZrDescribeFiles(nullptr), RESULT_OK);
}

}  // namespace
