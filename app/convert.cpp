/*
 * Decides from a project's key lines whether it may be converted, and carries the conversion out.
 * CheckProject reads the TableID= lines for a missing binding, a Partlist binding or another
 * table. ApplyConversionEdits binds the table and qualifies field references. ConvertProjectFile
 * takes one project from loading through to refusal or saving: a refusal is settled at once at the
 * place Begin reserved in the ProjectReport, and a conversion through the callback that
 * SaveProjectFile calls with the replacement's outcome. A read failure, or running out of memory,
 * ends as a refused or left verdict.
 */
#include "app/convert.h"

#include <algorithm>
#include <new>
#include <optional>

#include "rewrite/encodings.h"
#include "rewrite/qualify.h"
#include "rewrite/strings.h"

namespace lstconvert {

bool LinesContainKey(const Lines& lines, std::u16string_view key) {
  for (const auto& line : lines) {
    if (Holds(line, key)) return true;
  }
  return false;
}

bool ReplaceInFirstKeyLine(Lines& lines, std::u16string_view key, std::u16string_view replacement) {
  if (key.empty() || replacement.empty()) return false;
  // Only the first line holding the key is edited, so a later line with the same key keeps its old
  // value.
  for (auto& line : lines) {
    if (Holds(line, key)) {
      ReplaceAll(line, key, replacement);
      return true;
    }
  }
  return false;
}

// The binding edit turns an unbound "TableID=" into "TableID=Partlist", so a project converted
// once is refused as bound already by the next CheckProject.
void ApplyConversionEdits(Lines& lines) {
  ReplaceInFirstKeyLine(lines, u"TableID=", u"TableID=Partlist");
  ReplaceInFirstKeyLine(lines, u"[Table:]", u"[Table:Partlist]");
  FieldTokens tokens;
  for (const std::u16string_view key : kDefinitionKeys) QualifyFieldReferences(lines, key, tokens);
}

std::u16string BoundTable(const Lines& lines) {
  constexpr std::u16string_view kKey = u"TableID=";
  for (const auto& line : lines) {
    if (!Holds(line, kKey)) continue;
    // The name starts right after the line's first "TableID=". For example, "TableID=Orders \r"
    // gives "Orders", while "TableID=", "TableID=\"\"" and "TableID=A B" give empty.
    std::u16string_view name = std::u16string_view(line).substr(line.find(kKey) + kKey.size());
    while (!name.empty() && (name.back() == u' ' || name.back() == u'\t' || name.back() == u'\r')) {
      name.remove_suffix(1);
    }
    // A rejected name returns empty at once; later lines holding the key are never tried.
    if (name == u"\"\"" || name.find_first_of(u" \t=") != std::u16string_view::npos) return {};
    return std::u16string(name);
  }
  return {};
}

Refusal CheckProject(const Lines& lines) {
  Refusal refusal;
  // The three flags are worked out independently. A line such as "TableID=x TableID=Partlist" can
  // make a project both unsaved and bound, and Reason and RefusalMessages handle that pair.
  refusal.unsaved = !LinesContainKey(lines, u"TableID=");
  refusal.bound = LinesContainKey(lines, u"TableID=Partlist");
  refusal.keyAtStart = refusal.unsaved && std::any_of(lines.begin(), lines.end(), [](auto& line) {
                         return line.starts_with(u"TableID=");
                       });
  // otherTable is sought only when the project is not already refused, so it is never set together
  // with unsaved or bound.
  if (!refusal.refused()) refusal.otherTable = BoundTable(lines);
  return refusal;
}

namespace {

// `name`, taken from `text`, as the user is shown it.
std::u16string ShownName(const ProjectText& text, std::u16string_view name) {
  // The UTF-8 test runs over the whole file's bytes, not the name alone.
  const bool utf8 = text.mode == EncodingMode::kEightBit && IsUtf8BeyondAscii(text.bytes);
  return ShownText(name, text.mode, utf8);
}

}  // namespace

Refusal CheckProjectText(const ProjectText& text) {
  Refusal refusal = CheckProject(text.lines);
  // The name is converted for display only after the check, so CheckProject always compares the
  // decoded name.
  if (!refusal.otherTable.empty()) refusal.otherTable = ShownName(text, refusal.otherTable);
  return refusal;
}

std::u16string MadeByOldVersion(const ProjectText& project, const ProjectText& backup) {
  constexpr std::u16string_view kTable = u"Partlist";
  const std::u16string name = BoundTable(project.lines);
  // Example: a project bound to "PartlistOrders" with a backup bound to "Orders" gets a reason. A
  // project bound to exactly "Partlist" fails the size test, and "PartlistX" with a backup bound
  // to "Y" gives empty.
  if (name.size() <= kTable.size() || !name.starts_with(kTable) ||
      BoundTable(backup.lines) != name.substr(kTable.size())) {
    return {};
  }
  return u"bound to the table " + ShownName(project, name) +
         u": made by version 1.2.0 from a project bound to " +
         ShownName(backup, std::u16string_view(name).substr(kTable.size())) +
         u"; its original is its .bak";
}

// otherTable wins, then the unsaved text alone, then unsaved plus bound, then bound alone.
// keyAtStart only picks which unsaved wording is used.
std::u16string Refusal::Reason() const {
  if (!otherTable.empty()) return u"bound to the table " + otherTable;
  const std::u16string unsavedReason =
      keyAtStart ? u"not saved in the designer (TableID= only at the start of a line)"
                 : u"not saved in the designer (no TableID= line)";
  if (!bound) return unsavedReason;
  return unsaved ? unsavedReason + u"; bound to Partlist already" : u"bound to Partlist already";
}

std::vector<std::u16string> RefusalMessages(const Refusal& refusal,
                                            const std::u16string& fullPath) {
  std::vector<std::u16string> messages;
  // Since CheckProject never sets otherTable with either flag, a refusal gets at most two
  // messages: unsaved first, then bound.
  if (refusal.unsaved) messages.push_back(FormatWithPath(kUnsavedProjectMessage, fullPath));
  if (refusal.bound) messages.push_back(FormatWithPath(kAlreadyBoundMessage, fullPath));
  if (!refusal.otherTable.empty()) {
    // The name is put in after the path, so a "%s" in it stays as it is.
    messages.push_back(FormatWithPath(kOtherTableMessage[0], fullPath) + refusal.otherTable +
                       std::u16string(kOtherTableMessage[1]));
  }
  return messages;
}

// This applies the same check and edits as a real conversion, working only on the given bytes. A
// text whose edited lines cannot be encoded back also gives nothing; otherwise the encoded pieces
// are joined in order.
std::optional<Bytes> ConvertedBytes(std::string_view bytes) {
  ProjectText text = DecodeKeyLines(bytes, kConversionKeys);
  if (CheckProject(text.lines).refused()) return std::nullopt;
  ApplyConversionEdits(text.lines);
  const std::optional<EncodedText> encoded = EncodeKeyLines(text);
  if (!encoded) return std::nullopt;
  Bytes converted;
  for (const std::string_view piece : encoded->pieces) converted += piece;
  return converted;
}

std::u16string ReasonFor(const ReadFailure& failure) {
  switch (failure.kind) {
    case ReadFailure::Kind::kNotAFile:
      return u"not a file";
    case ReadFailure::Kind::kTooLarge:
      return u"too large for the memory left";
    case ReadFailure::Kind::kHeld:
      return u"open in another program: close it and run again";
    case ReadFailure::Kind::kMissing:
    case ReadFailure::Kind::kUnreadable:
      break;
  }
  // Missing and unreadable files share this text. For example, a failure reason "x" gives "cannot
  // be read: x", and an empty reason gives just "cannot be read".
  return u"cannot be read" + (failure.reason.empty() ? u"" : u": " + failure.reason);
}

std::u16string FormatWithPath(std::u16string_view message, const std::u16string& fullPath) {
  std::u16string text(message);
  // Each search resumes after the inserted path, so a "%s" inside the path is never replaced
  // again. For example, "a %s b %s" with the path "p%s" gives "a p%s b p%s".
  for (std::size_t at = text.find(u"%s"); at != std::u16string::npos;
       at = text.find(u"%s", at + fullPath.size())) {
    text.replace(at, 2, fullPath);
  }
  return text;
}

namespace {

// Why the project at `fullPath`, refused as `refusal`, is refused: what
// version 1.2.0 made of it, if its backup shows that.
std::u16string WhyRefused(Platform& platform, const std::u16string& fullPath,
                          const ProjectText& project, const Refusal& refusal) {
  const std::u16string name = BoundTable(project.lines);
  // Only a saved project refused as bound, whose table is "Partlist" followed by more, is compared
  // with its backup; 8 is the length of "Partlist".
  if (!refusal.bound || refusal.unsaved || name.size() <= 8 || !name.starts_with(u"Partlist")) {
    return refusal.Reason();
  }
  // Reading the backup takes the place of the project's bytes.
  const Bytes bytes(project.bytes);
  // kept is decoded from the copy, so MadeByOldVersion compares the backup with this project as it
  // was read.
  ProjectText kept = DecodeKeyLines(bytes, kConversionKeys);
  const std::optional<ProjectText> backup =
      LoadProjectFile(platform, fullPath + u".bak", kConversionKeys);
  // A missing or unreadable backup, or one that does not match, falls back to the plain refusal
  // reason.
  const std::u16string why = backup ? MadeByOldVersion(kept, *backup) : u"";
  return why.empty() ? refusal.Reason() : why;
}

// Converts the project at `fullPath`, or refuses it, and settles its line
// in `report` then or once its replacement's outcome is known; false, with
// why in `failure`, if it cannot be read, which leaves it nothing to back up.
bool ConvertReadableProject(Platform& platform, const std::u16string& fullPath,
                            ProjectReport& report, std::size_t place, ReadFailure& failure) {
  const std::u16string backupPath = fullPath + u".bak";
  std::optional<ProjectText> project =
      LoadProjectFile(platform, fullPath, kConversionKeys, &failure);
  if (!project) return false;
  const Refusal refusal = CheckProjectText(*project);
  if (refusal.refused()) {
    const std::u16string why = WhyRefused(platform, fullPath, *project, refusal);
    // The project is copied to its backup only here, after WhyRefused has read any .bak from an
    // earlier run.
    platform.CopyToNewFile(fullPath, backupPath);
    for (const std::u16string& message : RefusalMessages(refusal, fullPath)) {
      report.Tell(place, message);
    }
    report.Settle(place, ProjectReport::Verdict::kRefused, fullPath, why);
    // A project that was read is always settled or handed to SaveProjectFile, so true keeps the
    // caller from treating it as a read failure.
    return true;
  }

  ApplyConversionEdits(project->lines);
  // The callback copies fullPath because it settles the line once the replacement's outcome is
  // known, which may be after this function has returned.
  SaveProjectFile(platform, fullPath, *project, backupPath,
                  [&report, place, fullPath](const Outcome& outcome) {
                    report.SettleReplacement(place, fullPath, outcome);
                  });
  return true;
}

}  // namespace

void ConvertProjectFile(Platform& platform, const std::u16string& fullPath, ProjectReport& report) {
  // The place is reserved before anything can fail, so every way out, a bad_alloc included,
  // settles that same place.
  const std::size_t place = report.Begin();
  ReadFailure failure;
  bool read = false;
  try {
    read = ConvertReadableProject(platform, fullPath, report, place, failure);
  } catch (const std::bad_alloc&) {
    // A project whose lines or converted text do not fit in memory is one
    // that cannot be read; what was begun for it is undone on the way out.
    failure = {ReadFailure::Kind::kTooLarge, {}};
  }
  if (read) return;
  // A project that another program holds is not refused: it is left, to be
  // closed there, and converted by the next run.
  if (failure.kind == ReadFailure::Kind::kHeld) {
    return report.Settle(place, ProjectReport::Verdict::kLeft, fullPath, ReasonFor(failure));
  }
  // Any other read failure, a file too large included, is refused with the unsaved message and the
  // reason from ReasonFor, and no backup is made.
  report.Tell(place, FormatWithPath(kUnsavedProjectMessage, fullPath));
  report.Settle(place, ProjectReport::Verdict::kRefused, fullPath, ReasonFor(failure));
}

}  // namespace lstconvert
