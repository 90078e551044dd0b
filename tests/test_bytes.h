// Builders for the byte content of project files in tests, and the plain
// text operations that only tests use.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite/qualify.h"
#include "rewrite/strings.h"

namespace lstconvert::testing {

// The UTF-16LE bytes of `text`, after the byte-order mark FF FE.
inline std::string Utf16File(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// std::string from a literal that may hold NUL bytes: Raw("a\0b", 3).
inline std::string Raw(const char* bytes, std::size_t size) { return std::string(bytes, size); }

// The bytes of whole lines in a mode (true: UTF-16LE), each followed by CR
// LF; nothing if an 8-bit line holds a character above U+00FF.
inline std::optional<std::string> EncodeLines(const std::vector<std::u16string>& lines,
                                              bool utf16) {
  std::string bytes = utf16 ? "\xFF\xFE" : "";
  for (const std::u16string& line : lines) {
    for (const char16_t unit : line + u"\r\n") {
      if (!utf16 && unit > 0xFF) return std::nullopt;
      bytes.push_back(static_cast<char>(unit & 0xFF));
      if (utf16) bytes.push_back(static_cast<char>(unit >> 8));
    }
  }
  return bytes;
}

inline std::u16string ToLowerCase(std::u16string text) {
  for (char16_t& unit : text) unit = lstconvert::ToLowerCase(unit);
  return text;
}
inline std::u16string ToUpperCase(std::u16string text) {
  for (char16_t& unit : text) unit = lstconvert::ToUpperCase(unit);
  return text;
}

// Names parameterised cases after their `what`, as a test name may spell it.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string name = info.param.what;
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
  }
};

}  // namespace lstconvert::testing
