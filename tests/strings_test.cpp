/*
 * Checks the UTF-16 string helpers used to rewrite project lines: finding a key past a line's
 * start, exact search, in-place replacement, splitting on a set of delimiters, and case changes
 * limited to ASCII letters. Most tests loop over a table of cases and print the input when one
 * fails.
 */
#include "rewrite/strings.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace lstconvert {
namespace {

TEST(Holds, CountsOnlyAFirstOccurrenceAfterTheStart) {
  struct Case {
    std::u16string line, key;
    bool held;
  };
  // In the first case the key starts at index 2, which is past the start, so it is held; starting
  // at index 0 it would not be.
  const Case cases[] = {
      {u"  TableID=", u"TableID=", true},
      {u"TableID=", u"TableID=", false},           // index 0 does not count
      {u"TableID= TableID=", u"TableID=", false},  // the first occurrence alone decides
      {u"xtableid=", u"TableID=", false},          // case-sensitive
      {u"abc", u"", false},
      {u"", u"a", false},
      {u"ab", u"b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HoldsPastStart(c.line, c.key), c.held) << ::testing::PrintToString(c.line);
}

TEST(Find, IsExactAndFindsNoEmptyString) {
  EXPECT_EQ(Find(u"aXbX", u"X"), 1u);
  EXPECT_EQ(Find(u"abc", u"C"), kNotFound);
  EXPECT_EQ(Find(u"abc", u""), kNotFound);
}

TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  struct Case {
    std::u16string text, from, to, expected;
    std::size_t count;
  };
  const Case cases[] = {
      {u"a TableID= b TableID=", u"TableID=", u"TableID=Partlist",
       u"a TableID=Partlist b TableID=Partlist", 2},
      {u"aaa", u"aa", u"b", u"ba", 1},  // non-overlapping, left first
      {u"x", u"x", u"xx", u"xx", 1},    // inserted text is not searched again
      {u"abc", u"", u"z", u"abc", 0},
      {u"abc", u"d", u"z", u"abc", 0},
      {u"abab", u"ab", u"", u"", 2},
  };
  // Each case is copied, not bound by const reference, because ReplaceAll rewrites text in place
  // and returns the number of replacements.
  for (auto c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.count);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(Tokenise, SkipsRunsOfDelimiters) {
  using Tokens = std::vector<std::u16string_view>;
  // The leading spaces stay in the first token because only characters in the delimiter set split
  // the text.
  EXPECT_EQ(Tokenise(u"  Fields=Count;;Size", u";="), (Tokens{u"  Fields", u"Count", u"Size"}));
  EXPECT_EQ(Tokenise(u";=a=;b;", u";="), (Tokens{u"a", u"b"}));
  EXPECT_EQ(Tokenise(u";;", u";="), Tokens{});
  EXPECT_EQ(Tokenise(u"", u";="), Tokens{});
}

TEST(CaseChange, TouchesOnlyAsciiLetters) {
  // U+00C4 and U+00E4 pass through unchanged in both directions.
  EXPECT_EQ(testing::ToLowerCase(u"AbZ\u00C4\u00E4 1_"), u"abz\u00C4\u00E4 1_");
  EXPECT_EQ(testing::ToUpperCase(u"aBz\u00C4\u00E4 1_"), u"ABZ\u00C4\u00E4 1_");
  EXPECT_EQ(testing::ToUpperCase(u"@[`{"), u"@[`{");  // neighbours of the letter ranges
  EXPECT_EQ(testing::ToLowerCase(u"@[`{"), u"@[`{");
}

}  // namespace
}  // namespace lstconvert
