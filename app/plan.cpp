/*
 * Plans what converting one project does from its bytes alone: PlanConversion either edits and
 * re-encodes its key lines or gathers the refusal's messages and reason. The other functions put
 * results into words: MadeByOldVersion compares a project with its backup, ReasonFor describes
 * failures, FormatWithPath fills in paths, and DiffOf renders two versions as a unified diff.
 */
#include "app/plan.h"

#include "projectfile/projectfile.h"
#include "rewrite/binding.h"
#include "rewrite/diff.h"
#include "rewrite/encodings.h"

namespace lstconvert {
namespace {

// Returns true if 8-bit text is shown as UTF-8: when it is UTF-8.
bool ShownAsUtf8(const ProjectText& text) {
  return text.mode == EncodingMode::kEightBit && IsUtf8BeyondAscii(text.bytes);
}

// `name`, taken from `text`, as the user is shown it.
std::u16string ShownName(const ProjectText& text, std::u16string_view name) {
  return ShownText(name, text.mode, ShownAsUtf8(text));
}

}  // namespace

Plan PlanConversion(std::string_view bytes, const std::u16string& path) {
  ProjectText text = DecodeKeyLines(bytes, kConversionKeys);
  const Refusal refusal = CheckProject(text.lines);
  Plan plan;
  if (!refusal.refused()) {
    ApplyConversionEdits(text.lines);
    // The pieces may point into the caller's `bytes` and into strings kept in plan.content.texts,
    // so the plan's content is only usable while those bytes live.
    plan.content.pieces = EncodeKeyLines(text, plan.content.texts);
    return plan;
  }
  const std::u16string unsaved =
      refusal.keyAtStart ? u"not saved in the designer (TableID= only at the start of a line)"
                         : u"not saved in the designer (no TableID= line)";
  if (refusal.unsaved) plan.messages.push_back(FormatWithPath(kUnsavedProjectMessage, path));
  if (refusal.bound) plan.messages.push_back(FormatWithPath(kAlreadyBoundMessage, path));
  // With both unsaved and bound set, the refusal reads "not saved in the designer (no TableID=
  // line); bound to Partlist already", and both messages are listed, unsaved first.
  plan.refusal = refusal.unsaved ? unsaved : u"bound to Partlist already";
  if (refusal.unsaved && refusal.bound) plan.refusal += u"; bound to Partlist already";
  if (!refusal.otherTable.empty()) {
    const std::u16string table = ShownName(text, refusal.otherTable);
    // The name is put in after the path, so a "%s" in it stays as it is.
    plan.messages.push_back(FormatWithPath(kOtherTableMessage[0], path) + table +
                            std::u16string(kOtherTableMessage[1]));
    // A named other table replaces the whole refusal text, while the messages gathered above stay.
    plan.refusal = u"bound to the table " + table;
  }
  plan.boundToPartlistAndMore =
      refusal.bound && !refusal.unsaved && !TableAfterPartlist(BoundTable(text.lines)).empty();
  return plan;
}

std::u16string MadeByOldVersion(std::string_view project, std::string_view backup) {
  const ProjectText now = DecodeKeyLines(project, kConversionKeys);
  const ProjectText before = DecodeKeyLines(backup, kConversionKeys);
  const std::u16string name = BoundTable(now.lines);
  const std::u16string_view other = TableAfterPartlist(name);
  // Example: the project is bound to "PartlistOrders", so `other` is "Orders"; only a backup bound
  // to "Orders" yields a text, each name shown in its own file's encoding.
  if (other.empty() || BoundTable(before.lines) != other) return {};
  return u"bound to the table " + ShownName(now, name) +
         u": made by version 1.2.0 from a project bound to " + ShownName(before, other) +
         u"; its original is its .bak";
}

std::string JoinedBytes(const NewContent& content) {
  std::string bytes;
  for (const std::string_view piece : content.pieces) bytes += piece;
  return bytes;
}

std::u16string ReasonFor(const ReadFailure& failure) {
  switch (failure.kind) {
    case ReadFailure::Kind::kNotAFile:
      return u"not a file";
    case ReadFailure::Kind::kTooLarge:
      return u"too large for the memory left";
    case ReadFailure::Kind::kHeld:
      return std::u16string(StepText(Step::kHeld));
    case ReadFailure::Kind::kMissing:
    case ReadFailure::Kind::kUnreadable:
      break;
  }
  // kMissing and kUnreadable end here: "cannot be read", followed by ": " and the system's words
  // only when there are any.
  return u"cannot be read" + (failure.reason.empty() ? u"" : u": " + failure.reason);
}

std::u16string ReasonFor(const Outcome& outcome) {
  return std::u16string(StepText(outcome.failed)) +
         (outcome.reason.empty() ? u"" : u": " + outcome.reason);
}

std::u16string FormatWithPath(std::u16string_view message, const std::u16string& path) {
  std::u16string text(message);
  for (std::size_t at = text.find(u"%s"); at != std::u16string::npos;
       at = text.find(u"%s", at + path.size())) {
    text.replace(at, 2, path);
  }
  return text;
}

// 8-bit text is shown as Windows-1252, or as UTF-8 if it is UTF-8. Line
// ends, which the conversion makes CR LF, are not shown.
std::u16string DiffOf(const std::u16string& from, const std::u16string& to, std::string_view before,
                      std::string_view after) {
  ProjectText old = DecodeProjectFile(before), now = DecodeProjectFile(after);
  const bool utf8 = ShownAsUtf8(old);
  for (Lines* lines : {&old.lines, &now.lines}) {
    for (std::u16string& line : *lines) line = ShownText(line, old.mode, utf8);
  }
  return u"--- " + from + u"\n+++ " + to + u"\n" + UnifiedDiffHunks(old.lines, now.lines);
}

}  // namespace lstconvert
