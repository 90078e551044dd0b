/*
 * Small UTF-16 string helpers used by the key checks and edits. Find treats an empty part as never
 * found, and HoldsPastStart builds on it, so an empty key never matches any line. ReplaceAll,
 * Tokenise, StartsWithFolded and NumberText are independent of each other.
 */
#include "rewrite/strings.h"

#include <algorithm>
#include <utility>

namespace lstconvert {

std::size_t Find(std::u16string_view text, std::u16string_view part) {
  // std::find would return 0 for an empty part. kNotFound instead makes every caller treat an
  // empty key as absent.
  if (part.empty()) return kNotFound;
  return text.find(part);
}

bool HoldsPastStart(std::u16string_view line, std::u16string_view key) {
  const std::size_t index = Find(line, key);
  // Index 0 does not count: in "TableID=x" the key starts the line, so the result is false.
  return index != kNotFound && index > 0;
}

std::size_t ReplaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  if (from.empty()) return 0;
  std::size_t at = text.find(from);
  // When nothing matches, the text is left untouched and nothing is allocated.
  if (at == std::u16string::npos) return 0;
  std::u16string result;
  result.reserve(text.size() + to.size());
  std::size_t copied = 0;
  std::size_t count = 0;
  while (at != std::u16string::npos) {
    result.append(text, copied, at - copied);
    result.append(to);
    copied = at + from.size();
    ++count;
    // Searching resumes in the original text, so inserted text is never rescanned. Replacing "a"
    // by "aa" in "aa" gives "aaaa", count 2.
    at = text.find(from, copied);
  }
  result.append(text, copied, std::u16string::npos);
  text = std::move(result);
  return count;
}

std::vector<std::u16string_view> Tokenise(std::u16string_view text,
                                          std::u16string_view delimiters) {
  std::vector<std::u16string_view> tokens;
  std::size_t start = text.find_first_not_of(delimiters);
  while (start != std::u16string_view::npos) {
    const std::size_t end = text.find_first_of(delimiters, start);
    // Runs of delimiters yield no empty tokens: "a;;b=" split on ";=" gives "a" and "b". An npos
    // end takes the rest of the text.
    tokens.emplace_back(text.substr(start, end == std::u16string_view::npos ? end : end - start));
    if (end == std::u16string_view::npos) break;
    start = text.find_first_not_of(delimiters, end);
  }
  return tokens;
}

bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
  // Both sides pass through ToLowerCase, so the case of the prefix does not matter.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char16_t a, char16_t b) { return ToLowerCase(a) == ToLowerCase(b); });
}

std::u16string NumberText(std::size_t number) {
  // std::to_string yields ASCII digits, each widened unchanged to one char16_t.
  const std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace lstconvert
