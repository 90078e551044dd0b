/*
 * Checks how DecodeProjectFile picks an encoding from the leading bytes and cuts the text into
 * lines. It also checks that writing those lines back with EncodeLines gives the expected bytes.
 * Each DecodeCase gives raw input, the mode and lines it should decode to, and the bytes
 * re-encoding should produce. The parameterised Decode test runs every case, and a separate test
 * checks that a very long line is read whole.
 */
#include "projectfile/projectfile.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace lstconvert {
namespace {

using testing::Raw;
using testing::Utf16File;

struct DecodeCase {
  const char* what;
  std::string bytes;
  EncodingMode mode;
  Lines lines;
  std::string written;  // the bytes the decoded lines encode to again
};

// Lets gtest name a failing case by its description instead of dumping its raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.what; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesLinesAndWritesThemBack) {
  const DecodeCase& c = GetParam();
  const ProjectText text = DecodeProjectFile(c.bytes);
  EXPECT_EQ(text.mode, c.mode);
  EXPECT_EQ(text.lines, c.lines);
  // The written bytes show the write rules: every line, the last one included, ends in CR LF, and
  // UTF-16 output starts with the FF FE mark. So an unterminated last line or bare LF input comes
  // back with CR LF endings.
  EXPECT_EQ(testing::EncodeLines(text.lines, text.mode == EncodingMode::kUtf16Le), c.written);
}

// Every byte value except LF and CR, 254 in all, so the whole set forms a single 8-bit line.
const std::string kAllBytes = [] {
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    if (b != '\n' && b != '\r') bytes.push_back(static_cast<char>(b));
  }
  return bytes;
}();

// The same values widened one for one to UTF-16 units, which 8-bit decoding must yield; the
// unsigned char cast keeps byte 0xE4 as unit 0x00E4 instead of sign-extending it.
const std::u16string kAllUnits = [] {
  std::u16string units;
  for (const char byte : kAllBytes) units.push_back(static_cast<unsigned char>(byte));
  return units;
}();

// In UTF-16 only a CR LF pair of whole units ends a line, and in 8-bit input an LF ends one and
// drops a CR just before it; a final terminator adds no empty line. An odd-length body after the
// mark yields no lines at all, and the straddling case holds 0D 00 0A 00 off the unit boundary, so
// nothing splits. Literals such as "\xFF\xFE" "a\0b" are split so a hex escape cannot swallow the
// following letter, and strings holding NUL get explicit lengths.
INSTANTIATE_TEST_SUITE_P(
    ProjectFile, Decode,
    ::testing::Values(
        DecodeCase{"empty file", "", EncodingMode::kEightBit, {}, ""},
        DecodeCase{"just the mark", "\xFF\xFE", EncodingMode::kUtf16Le, {}, "\xFF\xFE"},
        DecodeCase{"utf16 crlf at end",
                   Utf16File(u"a\r\nb\r\n"),
                   EncodingMode::kUtf16Le,
                   {u"a", u"b"},
                   Utf16File(u"a\r\nb\r\n")},
        DecodeCase{"utf16 last line unterminated",
                   Utf16File(u"a\r\nb"),
                   EncodingMode::kUtf16Le,
                   {u"a", u"b"},
                   Utf16File(u"a\r\nb\r\n")},
        DecodeCase{"utf16 empty first line",
                   Utf16File(u"\r\nx\r\n"),
                   EncodingMode::kUtf16Le,
                   {u"", u"x"},
                   Utf16File(u"\r\nx\r\n")},
        DecodeCase{"utf16 lone cr and lf are characters",
                   Utf16File(u"a\rb\nc\r\r\n"),
                   EncodingMode::kUtf16Le,
                   {u"a\rb\nc\r"},
                   Utf16File(u"a\rb\nc\r\r\n")},
        DecodeCase{"utf16 nul and unpaired surrogates",
                   Utf16File(std::u16string(u"\0\xD800x\xDFFF\r\n", 6)),
                   EncodingMode::kUtf16Le,
                   {std::u16string(u"\0\xD800x\xDFFF", 4)},
                   Utf16File(std::u16string(u"\0\xD800x\xDFFF\r\n", 6))},
        DecodeCase{"utf16 odd byte after the mark",
                   Raw("\xFF\xFE"
                       "a\0b",
                       5),
                   EncodingMode::kUtf16Le,
                   {},
                   "\xFF\xFE"},
        DecodeCase{"utf16 cr lf bytes straddling two units",
                   Utf16File(u"\u0D41\u0A00\u4200"),
                   EncodingMode::kUtf16Le,
                   {u"\u0D41\u0A00\u4200"},
                   Utf16File(u"\u0D41\u0A00\u4200\r\n")},
        DecodeCase{"ff without fe is 8-bit",
                   "\xFF\xFD\r\n",
                   EncodingMode::kEightBit,
                   {u"\xFF\xFD"},
                   "\xFF\xFD\r\n"},
        DecodeCase{"single byte", "\xFF", EncodingMode::kEightBit, {u"\xFF"}, "\xFF\r\n"},
        DecodeCase{
            "8-bit crlf at end", "a\r\nb\r\n", EncodingMode::kEightBit, {u"a", u"b"}, "a\r\nb\r\n"},
        DecodeCase{"8-bit bare lf", "a\nb\n", EncodingMode::kEightBit, {u"a", u"b"}, "a\r\nb\r\n"},
        DecodeCase{"8-bit empty lines",
                   "\n\r\n\n",
                   EncodingMode::kEightBit,
                   {u"", u"", u""},
                   "\r\n\r\n\r\n"},
        DecodeCase{"8-bit cr not before lf stays",
                   "a\rb\r\r\nc\r",
                   EncodingMode::kEightBit,
                   {u"a\rb\r", u"c\r"},
                   "a\rb\r\r\nc\r\r\n"},
        DecodeCase{"8-bit nul and 1a are characters",
                   Raw("a\0\x1A"
                       "b\r\nc",
                       7),
                   EncodingMode::kEightBit,
                   {std::u16string(u"a\0\x1A"
                                   u"b",
                                   4),
                    u"c"},
                   Raw("a\0\x1A"
                       "b\r\nc\r\n",
                       9)},
        DecodeCase{"every byte survives",
                   kAllBytes + "\r\n",
                   EncodingMode::kEightBit,
                   {kAllUnits},
                   kAllBytes + "\r\n"}),
    testing::CaseName());

// A 100000-character line followed by an unterminated y must come back at full length, with the
// short trailing line still read as a second line.
TEST(Decode, ReadsALongEightBitLineWhole) {
  const std::string line(100000, 'x');
  const ProjectText text = DecodeProjectFile(line + "\r\ny");
  ASSERT_EQ(text.lines.size(), 2u);
  EXPECT_EQ(text.lines[0].size(), line.size());
  EXPECT_EQ(text.lines[1], u"y");
}

}  // namespace
}  // namespace lstconvert
