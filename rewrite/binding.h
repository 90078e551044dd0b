// Binding a project to the table Partlist: the checks that refuse it and
// the edits that convert it, with the field qualification.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rewrite/qualify.h"

namespace lstconvert {

using Lines = std::vector<std::u16string>;

inline constexpr std::u16string_view kTableKey = u"TableID=";

static_assert(std::size(kDefinitionKeys) == 10, "every definition key is a conversion key");

/// Every key that the checks and edits look for: only lines that contain
/// one of them matter to the conversion.
inline constexpr std::u16string_view kConversionKeys[] = {
    kTableKey,          u"[Table:]",        kFieldListKey,      kDefinitionKeys[0],
    kDefinitionKeys[1], kDefinitionKeys[2], kDefinitionKeys[3], kDefinitionKeys[4],
    kDefinitionKeys[5], kDefinitionKeys[6], kDefinitionKeys[7], kDefinitionKeys[8],
    kDefinitionKeys[9],
};

/// Returns true if some line holds `key` past its start.
bool LinesContainKey(const Lines& lines, std::u16string_view key);

/// Replaces every `key` by `replacement` in the first line that holds `key`.
/// Returns false, with nothing changed, if no line holds it.
bool ReplaceInFirstKeyLine(Lines& lines, std::u16string_view key, std::u16string_view replacement);

/// Binds the lines to Partlist and qualifies the filter's and sums' fields.
void ApplyConversionEdits(Lines& lines);

/// Returns the name after the first "TableID=" of the first line that holds
/// it, without trailing spaces, tabs and CRs; empty if that is no name.
std::u16string BoundTable(const Lines& lines);

/// Returns what follows "Partlist" in a bound table's name ("Orders" for
/// "PartlistOrders"), as version 1.2.0 made it; empty for any other name.
std::u16string_view TableAfterPartlist(std::u16string_view table);

/// Why a project is refused: not saved by the designer (no line holds
/// "TableID="), bound already ("TableID=Partlist"), or to another table.
struct Refusal {
  bool unsaved = false, bound = false;
  bool keyAtStart = false;  // unsaved, but a line starts with "TableID="
  std::u16string otherTable;
  bool refused() const { return unsaved || bound || !otherTable.empty(); }
};

/// Checks the lines of a project. Returns why it is refused, if it is.
Refusal CheckProject(const Lines& lines);

}  // namespace lstconvert
