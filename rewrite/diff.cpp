#include "rewrite/diff.h"

#include <algorithm>

#include "rewrite/strings.h"

namespace lstconvert {
namespace {

// A hunk's range of `count` lines after the first `start`, as its header
// gives it: an empty range is named by the line before it.
std::u16string Range(std::size_t start, std::size_t count) {
  if (count == 1) return NumberText(start + 1);
  return NumberText(count == 0 ? start : start + 1) + u"," + NumberText(count);
}

// One line of a diff: unchanged (' '), removed ('-') or added ('+'), and
// its index in the text it comes from.
struct Edit {
  char16_t kind;
  std::size_t line;
};

// The lines of both texts as a diff shows them. Texts of the same length
// are compared at the same index: the conversion replaces lines and never
// adds or removes one. Otherwise the lines before the first difference and
// after the last are unchanged, and those between are removed and added.
std::vector<Edit> EditsOf(const std::vector<std::u16string>& before,
                          const std::vector<std::u16string>& after) {
  std::vector<Edit> edits;
  const auto changed = [&](std::size_t from, std::size_t old, std::size_t now) {
    for (std::size_t i = from; i < old; ++i) edits.push_back({u'-', i});
    for (std::size_t i = from + now - old; i < now; ++i) edits.push_back({u'+', i});
  };
  if (before.size() == after.size()) {
    for (std::size_t i = 0; i < before.size();) {
      std::size_t end = i;
      while (end < before.size() && before[end] != after[end]) ++end;
      changed(i, end, end);
      if (end < before.size()) edits.push_back({u' ', end});
      i = end + 1;
    }
    return edits;
  }
  const std::size_t shorter = std::min(before.size(), after.size());
  std::size_t head = 0, tail = 0;
  while (head < shorter && before[head] == after[head]) edits.push_back({u' ', head++});
  while (tail < shorter - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
    ++tail;
  }
  for (std::size_t i = head; i < before.size() - tail; ++i) edits.push_back({u'-', i});
  for (std::size_t i = head; i < after.size() - tail; ++i) edits.push_back({u'+', i});
  for (std::size_t i = before.size() - tail; i < before.size(); ++i) edits.push_back({u' ', i});
  return edits;
}

}  // namespace

std::u16string UnifiedDiffHunks(const std::vector<std::u16string>& before,
                                const std::vector<std::u16string>& after, std::size_t context) {
  const std::vector<Edit> edits = EditsOf(before, after);
  std::u16string hunks;
  std::size_t old = 0, now = 0;  // the lines of each text before edit `i`
  for (std::size_t i = 0; i < edits.size();) {
    if (edits[i].kind == u' ') {
      ++old, ++now, ++i;
      continue;
    }
    // The hunk ends where more than `2 * context` unchanged lines follow a change.
    std::size_t end = i, unchanged = 0;
    for (std::size_t j = i; j < edits.size() && unchanged <= 2 * context; ++j) {
      unchanged = edits[j].kind == u' ' ? unchanged + 1 : 0;
      if (unchanged == 0) end = j + 1;
    }
    const std::size_t lead = std::min(context, std::min(old, now));
    const std::size_t start = i - lead, stop = std::min(edits.size(), end + context);
    std::size_t oldCount = 0, nowCount = 0;
    std::u16string lines;
    for (std::size_t j = start; j < stop; ++j) {
      const Edit& edit = edits[j];
      oldCount += edit.kind != u'+';
      nowCount += edit.kind != u'-';
      lines += edit.kind + (edit.kind == u'+' ? after : before)[edit.line] + u"\n";
    }
    hunks += u"@@ -" + Range(old - lead, oldCount) + u" +" + Range(now - lead, nowCount) +
             u" @@\n" + lines;
    for (std::size_t j = i; j < stop; ++j) {
      old += edits[j].kind != u'+';
      now += edits[j].kind != u'-';
    }
    i = stop;
  }
  return hunks;
}

}  // namespace lstconvert
