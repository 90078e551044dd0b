/*
 * Converts between bytes and UTF-16 text. UTF-8 decoding maps each invalid byte to the lone
 * surrogate U+DC00 plus its value. UTF-8 encoding turns surrogates from U+DC80 to U+DCFF back into
 * those bytes, so a round trip keeps every byte. SequenceAt is the one validator shared by
 * DecodeUtf8 and IsUtf8BeyondAscii. Windows-1252 decoding maps 0x80-0x9F through a table and every
 * other byte to the same code point.
 */
#include "rewrite/encodings.h"

namespace lstconvert {
namespace {

// The length of the valid UTF-8 sequence at `at`, or 0. Overlong forms,
// surrogates and code points above U+10FFFF are not valid.
std::size_t SequenceAt(std::string_view bytes, std::size_t at, char32_t& point) {
  // The callers keep `at` in range, and continuation bytes are read only after the length check
  // below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    point = lead;
    return 1;
  }
  // A lead byte from 0x80 to 0xBF is a stray continuation byte and gets length 0, as does any byte
  // from 0xF8 up.
  const std::size_t length = lead >= 0xF8   ? 0
                             : lead >= 0xF0 ? 4
                             : lead >= 0xE0 ? 3
                             : lead >= 0xC0 ? 2
                                            : 0;
  if (length == 0 || at + length > bytes.size()) return 0;
  // 0x7F >> length keeps the lead's payload bits: mask 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
  point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i) & 0x3F);
  }
  // Rejects overlong forms: C0 80 decodes to 0, below the 0x80 needed for 2 bytes, so it is
  // invalid.
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool surrogate = point >= 0xD800 && point < 0xE000;
  return point < kLeast[length] || surrogate || point > 0x10FFFF ? 0 : length;
}

// The code points that Windows-1252 gives the bytes 0x80 to 0x9F.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

std::u16string DecodeUtf8(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    char32_t point = 0;
    const std::size_t length = SequenceAt(bytes, at, point);
    if (length == 0) {
      // Only the bad byte is consumed, because length is 0. A lone 0xE9 gives U+DCE9. ASCII is
      // always valid, so these values lie in DC80-DCFF.
      text.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[at++])));
    } else if (point >= 0x10000) {
      // U+1F600: 0xF600 >> 10 is 0x3D, giving D83D, and the low 10 bits 0x200 give DE00.
      text.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      text.push_back(static_cast<char16_t>(point));
    }
    at += length;
  }
  return text;
}

std::string EncodeUtf8(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t point = text[i];
    const bool high = point >= 0xD800 && point < 0xDC00;
    // A valid pair is joined first, so a low surrogate in a pair is never taken for a kept byte.
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      point = 0x10000 + ((point - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (point >= 0xDC80 && point < 0xDD00) {
      bytes.push_back(static_cast<char>(point - 0xDC00));  // a byte kept from a name
      continue;
    } else if (point >= 0xD800 && point < 0xE000) {
      point = 0xFFFD;
    }
    if (point < 0x80) {
      bytes.push_back(static_cast<char>(point));
      continue;
    }
    const int length = point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    // U+00E9 takes length 2. The lead is C0 | (0xE9 >> 6) = C3, and the loop adds 0x80 | 0x29 =
    // A9.
    bytes.push_back(static_cast<char>(kLead[length] | (point >> (6 * (length - 1)))));
    for (int shift = 6 * (length - 2); shift >= 0; shift -= 6) {
      bytes.push_back(static_cast<char>(0x80 | ((point >> shift) & 0x3F)));
    }
  }
  return bytes;
}

bool IsUtf8BeyondAscii(std::string_view bytes) {
  bool beyond = false;
  char32_t point = 0;
  for (std::size_t at = 0, length = 0; at < bytes.size(); at += length) {
    length = SequenceAt(bytes, at, point);
    // One invalid sequence anywhere makes the whole text fail.
    if (length == 0) return false;
    beyond = beyond || length > 1;
  }
  // Empty or pure-ASCII input gives false.
  return beyond;
}

std::u16string DecodeWindows1252(std::string_view bytes) {
  std::u16string text(bytes.size(), u'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // Bytes 0xA0-0xFF keep their value, which is their Latin-1 code point; 0xE9 gives U+00E9.
    text[i] = byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : byte;
  }
  return text;
}

}  // namespace lstconvert
