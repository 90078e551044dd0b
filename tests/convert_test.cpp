/*
 * Tests the conversion of one project file and the helpers it relies on. Each test builds a fresh
 * FakePlatform, adds files under its directory, runs a ProjectWork through the Convert helper and
 * then checks the entries' bytes, the backup and the recorded messages. A randomized test checks
 * that decoding only the key lines, editing them and encoding them gives the same bytes as
 * handling the whole line list. The last tests check that no project is changed without a backup
 * and that no failed file operation leaves half a conversion.
 */
#include <gtest/gtest.h>

#include <random>

#include "app/plan.h"
#include "app/project.h"
#include "fake_platform.h"
#include "projectfile/projectfile.h"
#include "rewrite/binding.h"
#include "test_bytes.h"

namespace lstconvert {
namespace {

using testing::FakePlatform;
using testing::Utf16File;

// FakePlatform::kDirectory followed by a bare name, so the fake's Find maps this path to the entry
// "p.lst".
const std::u16string kPath = u"/work/p.lst";

// Converts the project at `path` without reporting on it.
void Convert(FakePlatform& platform, const std::u16string& path) {
  // A default Request, so the run is not verbose and nothing is written to the console.
  const Request request;
  ProjectWork work(platform, platform, request);
  // WorkOn and then Finish on one ProjectWork, as for a single path; the entries are read only
  // after Finish returns.
  work.WorkOn(path);
  work.Finish();
}
// Built once from kPath, so these strings are the messages that converting "p.lst" should record.
const std::u16string kUnsaved = testing::Unsaved(kPath);
const std::u16string kBound = testing::Bound(kPath);

TEST(LinesContainKey, UsesTheFirstOccurrenceOfEachLine) {
  EXPECT_TRUE(LinesContainKey({u"a", u" TableID="}, u"TableID="));
  // Each line's first "TableID=" is at index 0, so the later occurrence on the second line does
  // not count either.
  EXPECT_FALSE(LinesContainKey({u"TableID=", u"TableID= TableID="}, u"TableID="));
  // An empty key is never found, so no line holds it.
  EXPECT_FALSE(LinesContainKey({u" x"}, u""));
  EXPECT_FALSE(LinesContainKey({}, u"x"));
}

TEST(ReplaceInFirstKeyLine, EditsOnlyTheFirstLineThatHoldsTheKey) {
  struct Case {
    Lines lines;
    std::u16string key, replacement;
    bool result;
    Lines expected;
  };
  // The first case skips a line whose key sits at index 0, edits every occurrence on the next line
  // and leaves the third line alone; the last two show that an empty replacement or an empty key
  // edits nothing and returns false.
  const Case cases[] = {
      {{u"TableID=", u" TableID= TableID=", u" TableID="},
       u"TableID=",
       u"TableID=Partlist",
       true,
       {u"TableID=", u" TableID=Partlist TableID=Partlist", u" TableID="}},
      {{u" [Table:][Table:]"},
       u"[Table:]",
       u"[Table:Partlist]",
       true,
       {u" [Table:Partlist][Table:Partlist]"}},
      {{u"[Table:]"}, u"[Table:]", u"[Table:Partlist]", false, {u"[Table:]"}},
      {{u" a"}, u"a", u"", false, {u" a"}},
      {{u" a"}, u"", u"b", false, {u" a"}},
  };
  // Taken by value, so each case's lines can be edited while the array stays const.
  for (auto c : cases) {
    EXPECT_EQ(ReplaceInFirstKeyLine(c.lines, c.key, c.replacement), c.result);
    EXPECT_EQ(c.lines, c.expected);
  }
}

TEST(FormatWithPath, InsertsThePathLiterally) {
  // The %s and %d inside the path are copied as they are, not expanded a second time.
  EXPECT_EQ(FormatWithPath(u"The file %s must", u"/w/%s %d.lst"), u"The file /w/%s %d.lst must");
}

struct ConversionCase {
  const char* what;
  std::string before;
  std::string after;  // equal to `before` when the file is refused
  std::vector<std::u16string> messages;
};

// Lets gtest print a case by its description instead of its bytes.
void PrintTo(const ConversionCase& c, std::ostream* out) { *out << c.what; }

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, ConvertsOrRefuses) {
  const ConversionCase& c = GetParam();
  FakePlatform platform;
  platform.AddFile(u"p.lst", c.before);
  Convert(platform, kPath);
  EXPECT_EQ(platform.Content(u"p.lst"), c.after);
  // Every case expects a backup equal to the old bytes, refused ones included.
  EXPECT_EQ(platform.Content(u"p.lst.bak"), c.before);
  EXPECT_EQ(platform.messages, c.messages);
}

// When a file is refused, `after` repeats `before`. The messages are listed in the order they are
// recorded, and one file can get both ("bound but not saved").
INSTANTIATE_TEST_SUITE_P(
    ProjectFiles, Conversion,
    ::testing::Values(
        ConversionCase{"empty", "", "", {kUnsaved}},
        ConversionCase{
            "no table id", "[Objects]\r\nName=x\r\n", "[Objects]\r\nName=x\r\n", {kUnsaved}},
        ConversionCase{"table id only at line start", "TableID=\r\n", "TableID=\r\n", {kUnsaved}},
        ConversionCase{"already bound", " TableID=Partlist\r\n", " TableID=Partlist\r\n", {kBound}},
        ConversionCase{"bound but not saved",
                       "TableID= TableID=Partlist\r\n",
                       "TableID= TableID=Partlist\r\n",
                       {kUnsaved, kBound}},
        ConversionCase{"utf16 bound to a table named with %s and a lone CR",
                       Utf16File(u"x\r\n TableID=Or%sders\r\r\n TableID=\r\n"),
                       Utf16File(u"x\r\n TableID=Or%sders\r\r\n TableID=\r\n"),
                       {u"The file " + kPath +
                        u" has been set to work with the table Or%sders. It cannot be processed!"}},
        ConversionCase{"bound to a table whose name begins with Partlist",
                       " TableID=PartlistOrders\r\n",
                       " TableID=PartlistOrders\r\n",
                       {kBound}},
        ConversionCase{"only the first line that holds the key names a table",
                       "TableID=Orders\r\n TableID=\r\n TableID=Orders\r\n",
                       "TableID=Orders\r\n TableID=Partlist\r\n TableID=Orders\r\n",
                       {}},
        ConversionCase{"no table named after the key: the edits are textual",
                       " TableID=TableID=\r\n TableID= [Table:]\r\n TableID=\"\"\r\n",
                       " TableID=PartlistTableID=Partlist\r\n TableID= [Table:Partlist]\r\n "
                       "TableID=\"\"\r\n",
                       {}},
        ConversionCase{"8-bit accepted",
                       "[P]\r\n  TableID=\r\n  Src=[Table:]\r\n  TableID=\n",
                       "[P]\r\n  TableID=Partlist\r\n  Src=[Table:Partlist]\r\n  TableID=\r\n",
                       {}},
        ConversionCase{"accepted without table reference",
                       " TableID=\r\n[Table:]\r\n",
                       " TableID=Partlist\r\n[Table:]\r\n",
                       {}},
        ConversionCase{
            "accepted without edits to make", "x\r\n TableID=\n", "x\r\n TableID=Partlist\r\n", {}},
        ConversionCase{"utf16 accepted",
                       Utf16File(u"\r\n TableID=\r\n [Table:]\u00E9\u4E2D"),
                       Utf16File(u"\r\n TableID=Partlist\r\n [Table:Partlist]\u00E9\u4E2D\r\n"),
                       {}},
        ConversionCase{"8-bit qualified",
                       "[P]\r\n TableID=\r\n Fields=FirstName;Name;Count\r\n"
                       " Filter=FirstName<>Name\r\n Sum1=FirstName+NAME\r\n"
                       " Sum2=Count2*Orders.Count\r\n Sum9=count\r\n Sum9=Count\r\n",
                       "[P]\r\n TableID=Partlist\r\n Fields=FirstName;Name;Count\r\n"
                       " Filter=Partlist.FirstName<>Partlist.Name\r\n"
                       " Sum1=Partlist.FirstName+Partlist.NAME\r\n"
                       " Sum2=Count2*Orders.Count\r\n Sum9=Partlist.count\r\n Sum9=Count\r\n",
                       {}},
        ConversionCase{"utf16 field list fetched afresh for every key",
                       Utf16File(u" TableID=\r\n Fields=Name; Filter=Name\r\n Sum1=Name"),
                       Utf16File(u" TableID=Partlist\r\nPartlist. Fields=Partlist.Name;Partlist. "
                                 u"Filter=Partlist.Name\r\n Sum1=Name\r\n"),
                       {}},
        ConversionCase{"utf16 odd length",
                       Utf16File(u" TableID=") + "x",
                       Utf16File(u" TableID=") + "x",
                       {kUnsaved}}),
    testing::CaseName());

TEST(ConvertProjectFile, RefusesWhatIsNotAFile) {
  FakePlatform platform;
  // A directory named like a project gets the unsaved message and is left as it is.
  platform.entries[u"d.lst"] = {testing::EntryKind::kDirectory, "", false};
  Convert(platform, u"/work/d.lst");
  EXPECT_EQ(platform.messages, std::vector<std::u16string>{testing::Unsaved(u"/work/d.lst")});
}

// The conversion decodes only the lines that contain a key and copies the
// others: on random texts made of keys, names, line ends and bytes of both
// encodings, its checks and edits give exactly what they give on the whole
// line list.
TEST(ConversionKeyLines, ConvertAsTheWholeLineListWould) {
  // The pieces mix keys, field names, every line-end form and the NUL unit. They also include
  // units whose UTF-16LE bytes hold 0x0D or 0x0A, so that line ends appear only in the bytes of
  // one encoding.
  const std::u16string pieces[] = {u"TableID=", u"TableID=Partlist",
                                   u"[Table:]", u"Fields=",
                                   u"Filter=",  u"Sum1=",
                                   u"Sum9=",    u"Name",
                                   u"NAME",     u"Partlist.",
                                   u";",        u"=",
                                   u" ",        u"\r",
                                   u"\n",       u"\r\n",
                                   u"\u00FF",   u"\u0A0D",
                                   u"\u0D41",   u"\u4E2D",
                                   u"\0"};
  // A fixed seed makes every trial reproducible by its number.
  std::mt19937 random(5);
  for (int trial = 0; trial < 3000; ++trial) {
    std::u16string text;
    for (int piece = random() % 40; piece > 0; --piece)
      text += pieces[random() % std::size(pieces)];
    std::string bytes;
    // Even trials are UTF-16, and every tenth trial gets one more byte so that its length is odd;
    // odd trials keep only each unit's low byte, as an 8-bit file.
    if (trial % 2 == 0) {
      bytes = Utf16File(text);
      if (trial % 10 == 0) bytes.push_back('x');
    } else {
      for (const char16_t unit : text) bytes.push_back(static_cast<char>(unit));
    }
    ProjectText whole = DecodeProjectFile(bytes);
    ProjectText keyLines = DecodeKeyLines(bytes, kConversionKeys);
    for (const std::u16string_view key : {u"TableID=", u"TableID=Partlist"}) {
      // Both decodings must agree on which keys are present before the edits, since those checks
      // decide whether the file is refused.
      ASSERT_EQ(LinesContainKey(keyLines.lines, key), LinesContainKey(whole.lines, key)) << trial;
    }
    ApplyConversionEdits(whole.lines);
    ApplyConversionEdits(keyLines.lines);
    // With no lines at all there is nothing encoded to compare.
    if (whole.lines.empty()) continue;
    std::vector<std::string> texts;
    std::string joined;
    // The key-line pieces are joined and compared with the whole line list encoded in the same
    // mode.
    for (const std::string_view piece : EncodeKeyLines(keyLines, texts)) joined += piece;
    ASSERT_EQ(joined, testing::EncodeLines(whole.lines, whole.mode == EncodingMode::kUtf16Le))
        << trial;
  }
}

// The backup is the only other copy of a project's bytes: where it cannot be
// made, an acceptable project keeps its bytes, and a refused one still gets
// its message.
TEST(ConvertProjectFile, ConvertsOnlyWhatIsBackedUp) {
  // One acceptable and one unsaved project, each checked with a backup path that is already a
  // directory.
  for (const std::string before : {" TableID=\r\n", "unsaved\r\n"}) {
    FakePlatform platform;
    platform.AddFile(u"p.lst", before);
    // The backup cannot be made over a directory.
    platform.entries[u"p.lst.bak"] = {testing::EntryKind::kDirectory, "", false};
    Convert(platform, kPath);
    EXPECT_EQ(platform.Content(u"p.lst"), before);
    // Only the unsaved project gets a message; the acceptable one keeps its bytes and gets none.
    const std::vector<std::u16string> messages(before == "unsaved\r\n" ? 1 : 0, kUnsaved);
    EXPECT_EQ(platform.messages, messages);
  }
}

// Whichever file operation fails, the project keeps its old bytes or gets
// the complete converted ones.
TEST(ConvertProjectFile, AFailedOperationNeverLeavesPartOfAConversion) {
  const std::string before = Utf16File(u" TableID=\r\n");
  const std::string after = Utf16File(u" TableID=Partlist\r\n");
  // Each of the first four file operations fails in turn, each on a fresh platform.
  for (int failing = 1; failing <= 4; ++failing) {
    FakePlatform platform;
    platform.AddFile(u"p.lst", before);
    platform.failingOperation = failing;
    Convert(platform, kPath);
    const auto content = platform.Content(u"p.lst");
    EXPECT_TRUE(content == before || content == after) << "failing operation " << failing;
    // The load is the first file operation, and an unreadable project is refused with the unsaved
    // message.
    if (failing == 1) {
      EXPECT_EQ(platform.messages, std::vector<std::u16string>{kUnsaved});
    }
  }
}

}  // namespace
}  // namespace lstconvert
