#include "app/undo.h"

#include <new>
#include <optional>

#include "app/convert.h"
#include "app/preview.h"
#include "projectfile/projectfile.h"

namespace lstconvert {
namespace {

using Verdict = ProjectReport::Verdict;

// Whether a file that was not read is one there is nothing to undo for: no
// entry at all, or no file.
bool NothingThere(const ReadFailure& failure) {
  return failure.kind == ReadFailure::Kind::kMissing ||
         failure.kind == ReadFailure::Kind::kNotAFile;
}

// Undoes the project at `fullPath` where there is something to undo (in a
// dry run only says so), and settles its line at `place` in `report`.
// Returns the change it makes or would make, as a diff, if `diff` asks for it.
std::u16string Undo(Platform& platform, const std::u16string& fullPath, ProjectReport& report,
                    std::size_t place, bool dryRun, bool diff) {
  const std::u16string backupPath = fullPath + u".bak";
  ReadFailure failure;
  // Each read is valid until the next: what is needed of the backup is kept.
  const std::optional<FileContent> backup = platform.ReadWholeFile(backupPath, &failure);
  if (!backup) {
    if (NothingThere(failure)) report.SettleSilently(place);
    if (!NothingThere(failure)) {
      report.Settle(place, Verdict::kLeft, fullPath, u"backup " + ReasonFor(failure));
    }
    return {};
  }
  const Bytes original(backup->bytes);
  const FileVersion backupVersion = backup->version;
  const std::optional<FileContent> project = platform.ReadWholeFile(fullPath, &failure);
  if (!project) {
    if (NothingThere(failure)) report.SettleSilently(place);
    if (!NothingThere(failure)) report.Settle(place, Verdict::kLeft, fullPath, ReasonFor(failure));
    return {};
  }
  // The copy that a project which was not converted got as its backup goes.
  if (project->bytes == original) {
    const Outcome outcome =
        dryRun ? Outcome{}
               : platform.RemoveCopy(backupPath, backupVersion, fullPath, project->version);
    if (outcome.done()) report.Settle(place, Verdict::kRemoved, backupPath);
    if (!outcome.done()) report.SettleReplacement(place, fullPath, outcome);
    return {};
  }
  const std::optional<Bytes> converted = ConvertedBytes(original);
  if (!converted) {
    const std::u16string why = MadeByOldVersion(DecodeKeyLines(project->bytes, kConversionKeys),
                                                DecodeKeyLines(original, kConversionKeys));
    if (why.empty()) report.SettleSilently(place);
    if (!why.empty()) report.Settle(place, Verdict::kKept, fullPath, why);
    return {};
  }
  if (project->bytes == *converted) {
    const std::u16string change =
        diff ? DiffOf(fullPath, fullPath + u" (restored)", project->bytes, original) : u"";
    const Outcome outcome =
        dryRun ? Outcome{} : platform.RestoreBackup(fullPath, backupPath, project->version);
    if (outcome.done()) report.Settle(place, Verdict::kRestored, fullPath);
    if (!outcome.done()) report.SettleReplacement(place, fullPath, outcome);
    return change;
  }
  if (!CheckProject(DecodeKeyLines(project->bytes, kConversionKeys).lines).bound) {
    report.SettleSilently(place);
    return {};
  }
  if (!dryRun) report.Tell(place, FormatWithPath(kChangedSinceConvertedMessage, fullPath));
  report.Settle(place, Verdict::kKept, fullPath, u"changed since it was converted");
  return diff ? DiffOf(backupPath + u" (converted)", fullPath, *converted, project->bytes) : u"";
}

}  // namespace

void UndoProjectFile(Platform& platform, const std::u16string& fullPath, ProjectReport& report,
                     bool dryRun, bool diff) {
  const std::size_t place = report.Begin();
  std::u16string change;
  try {
    change = Undo(platform, fullPath, report, place, dryRun, diff);
  } catch (const std::bad_alloc&) {
    report.Settle(place, Verdict::kLeft, fullPath, u"too large for the memory left");
  }
  if (!change.empty()) platform.WriteConsoleText(change);
}

}  // namespace lstconvert
