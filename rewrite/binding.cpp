/*
 * Checks whether a project can be bound to the table Partlist and applies the edits that bind it,
 * working on the decoded lines of the project. CheckProject decides refusal from which "TableID="
 * keys the lines hold. ApplyConversionEdits rewrites the first line holding each table key and
 * then qualifies field references. All key tests go through HoldsPastStart, so a key at a line's
 * very start counts as absent.
 */
#include "rewrite/binding.h"

#include <algorithm>

#include "rewrite/strings.h"

namespace lstconvert {

bool LinesContainKey(const Lines& lines, std::u16string_view key) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::u16string& line) { return HoldsPastStart(line, key); });
}

bool ReplaceInFirstKeyLine(Lines& lines, std::u16string_view key, std::u16string_view replacement) {
  // An empty key or replacement returns false at once, with no line touched.
  if (key.empty() || replacement.empty()) return false;
  for (auto& line : lines) {
    if (HoldsPastStart(line, key)) {
      // Every occurrence in this one line is replaced, even one at index 0. Later lines holding
      // the key are left as they were.
      ReplaceAll(line, key, replacement);
      return true;
    }
  }
  return false;
}

void ApplyConversionEdits(Lines& lines) {
  // " TableID=" becomes " TableID=Partlist", and " TableID=Orders" would become "
  // TableID=PartlistOrders".
  ReplaceInFirstKeyLine(lines, kTableKey, u"TableID=Partlist");
  ReplaceInFirstKeyLine(lines, u"[Table:]", u"[Table:Partlist]");
  QualifyFieldReferences(lines, kDefinitionKeys);
}

std::u16string BoundTable(const Lines& lines) {
  for (const auto& line : lines) {
    if (!HoldsPastStart(line, kTableKey)) continue;
    // HoldsPastStart has confirmed an occurrence past index 0, but find takes the line's first
    // one.
    std::u16string_view name =
        std::u16string_view(line).substr(line.find(kTableKey) + kTableKey.size());
    while (!name.empty() && (name.back() == u' ' || name.back() == u'\t' || name.back() == u'\r')) {
      name.remove_suffix(1);
    }
    // "Orders \r" trims to "Orders"; "a b" or a name of two quote marks gives empty.
    if (name == u"\"\"" || name.find_first_of(u" \t=") != std::u16string_view::npos) return {};
    return std::u16string(name);
  }
  return {};
}

std::u16string_view TableAfterPartlist(std::u16string_view table) {
  constexpr std::u16string_view kPartlist = u"Partlist";
  // "PartlistOrders" gives "Orders"; "Partlist" alone and "Orders" both give an empty view.
  return table.starts_with(kPartlist) ? table.substr(kPartlist.size()) : std::u16string_view{};
}

Refusal CheckProject(const Lines& lines) {
  Refusal refusal;
  refusal.unsaved = !LinesContainKey(lines, kTableKey);
  refusal.bound = LinesContainKey(lines, u"TableID=Partlist");
  // Lines starting with the key are invisible to HoldsPastStart, so this flags an unsaved project
  // that holds it only there.
  refusal.keyAtStart = refusal.unsaved && std::any_of(lines.begin(), lines.end(), [](auto& line) {
                         return line.starts_with(kTableKey);
                       });
  // The table is looked up only when not already refused. A bound project's "Partlist..." name
  // would otherwise show as another table.
  if (!refusal.refused()) refusal.otherTable = BoundTable(lines);
  return refusal;
}

}  // namespace lstconvert
