#include "app/project.h"

#include <new>

#include "app/plan.h"
#include "projectfile/projectfile.h"
#include "rewrite/binding.h"

namespace lstconvert {

void ProjectWork::WorkOn(const std::u16string& path) {
  const std::size_t place = report_.Begin();
  try {
    if (request_.undo) return Undo(place, path);
    Convert(place, path);
  } catch (const std::bad_alloc&) {
    // A project whose text does not fit in memory cannot be read; what was
    // begun for it is undone on the way out. Once it is recorded or being
    // replaced, memory ran out for the run.
    const bool underWay = !underWay_.empty() && underWay_.back().place == place;
    if (report_.Recorded(place) || underWay) throw;
    RecordUnread(place, path, {ReadFailure::Kind::kTooLarge, {}});
  }
}

void ProjectWork::ReadAhead(const std::u16string& folder,
                            const std::vector<std::u16string>& names) {
  // Undo reads a project's backup first.
  constexpr std::u16string_view kConvert[] = {u""}, kUndo[] = {u".bak", u""};
  using Suffixes = std::span<const std::u16string_view>;
  files_.ReadAhead(folder, names, request_.undo ? Suffixes(kUndo) : Suffixes(kConvert));
}

void ProjectWork::Finish() { RecordOutcomes(files_.Finish()); }

// A dry run only tells what the run would do, and shows the change.
void ProjectWork::Convert(std::size_t place, const std::u16string& path) {
  ReadFailure failure;
  std::unique_ptr<LoadedFile> file = files_.Load(path, failure);
  if (!file) return RecordUnread(place, path, failure);
  Plan plan = PlanConversion(file->bytes(), path);
  if (!plan.refusal.empty()) {
    const std::u16string why =
        plan.boundToPartlistAndMore ? WhyRefused(*file, plan.refusal) : plan.refusal;
    file.reset();
    LeaveAsItWas(path);
    for (const std::u16string& message : plan.messages) Tell(place, message);
    return report_.Record(place, Result::kRefused, path, why);
  }
  if (request_.dryRun && file->readOnly()) {
    return report_.Record(place, Result::kLeftAsItWas, path,
                          std::u16string(StepText(Step::kReadOnly)));
  }
  if (request_.dryRun) {
    report_.Record(place, Result::kConverted, path);
    const std::u16string to = path + u" (converted)";
    if (request_.diff)
      console_.WriteOutput(DiffOf(path, to, file->bytes(), JoinedBytes(plan.content)));
    return;
  }
  // Made before the replacement begins: once begun, its outcome must find it.
  Replacement replacement{place, path};
  if (underWay_.size() == underWay_.capacity()) underWay_.reserve(2 * underWay_.size() + 1);
  files_.Replace(std::move(file), std::move(plan.content), path + u".bak");
  underWay_.push_back(std::move(replacement));
  RecordOutcomes(files_.TakeOutcomes());
}

void ProjectWork::Undo(std::size_t place, const std::u16string& path) {
  const std::u16string backupPath = path + u".bak";
  ReadFailure failure;
  // No entry or no file: nothing to undo.
  const auto nothing = [&] {
    return failure.kind == ReadFailure::Kind::kMissing ||
           failure.kind == ReadFailure::Kind::kNotAFile;
  };
  std::unique_ptr<LoadedFile> backup = files_.Load(backupPath, failure);
  if (!backup && nothing()) return report_.Record(place, Result::kNothing, path);
  if (!backup) {
    return report_.Record(place, Result::kLeftAsItWas, path, u"backup " + ReasonFor(failure));
  }
  std::unique_ptr<LoadedFile> project = files_.Load(path, failure);
  if (!project && nothing()) return report_.Record(place, Result::kNothing, path);
  if (!project) return report_.Record(place, Result::kLeftAsItWas, path, ReasonFor(failure));
  const bool dryRun = request_.dryRun;
  // The copy that a project which was not converted got as its backup goes.
  if (project->bytes() == backup->bytes()) {
    const Outcome outcome = dryRun ? Outcome{} : files_.RemoveCopy(std::move(backup), *project);
    if (!outcome.done())
      return report_.Record(place, Result::kLeftAsItWas, path, ReasonFor(outcome));
    return report_.Record(place, Result::kRemovedCopy, backupPath);
  }
  const Plan plan = PlanConversion(backup->bytes(), path);
  if (!plan.refusal.empty()) {
    const std::u16string why = MadeByOldVersion(project->bytes(), backup->bytes());
    return report_.Record(place, why.empty() ? Result::kNothing : Result::kKept, path, why);
  }
  const std::string converted = JoinedBytes(plan.content);
  if (project->bytes() == converted) {
    const std::u16string change =
        request_.diff ? DiffOf(path, path + u" (restored)", converted, backup->bytes()) : u"";
    const Outcome outcome =
        dryRun ? Outcome{} : files_.Restore(std::move(project), std::move(backup));
    if (!outcome.done())
      return report_.Record(place, Result::kLeftAsItWas, path, ReasonFor(outcome));
    report_.Record(place, Result::kRestored, path);
    return console_.WriteOutput(change);
  }
  if (!CheckProject(DecodeKeyLines(project->bytes(), kConversionKeys).lines).bound) {
    return report_.Record(place, Result::kNothing, path);
  }
  Tell(place, FormatWithPath(kChangedSinceConvertedMessage, path));
  report_.Record(place, Result::kKept, path, u"changed since it was converted");
  if (request_.diff) {
    console_.WriteOutput(DiffOf(backupPath + u" (converted)", path, converted, project->bytes()));
  }
}

// A project that another program holds is left, to be closed there; any
// other that cannot be read is refused as not saved, and gets no backup: a
// copy would have to read it, or would be gigabytes of a file that is no
// project.
void ProjectWork::RecordUnread(std::size_t place, const std::u16string& path,
                               const ReadFailure& failure) {
  if (failure.kind == ReadFailure::Kind::kHeld) {
    return report_.Record(place, Result::kLeftAsItWas, path, ReasonFor(failure));
  }
  Tell(place, FormatWithPath(kUnsavedProjectMessage, path));
  report_.Record(place, Result::kRefused, path, ReasonFor(failure));
}

std::u16string ProjectWork::WhyRefused(const LoadedFile& file, const std::u16string& refusal) {
  ReadFailure failure;
  const std::unique_ptr<LoadedFile> backup = files_.Load(file.path() + u".bak", failure);
  const std::u16string why = backup ? MadeByOldVersion(file.bytes(), backup->bytes()) : u"";
  return why.empty() ? refusal : why;
}

// A dry run shows no message.
void ProjectWork::Tell(std::size_t place, const std::u16string& message) {
  if (request_.quiet || request_.dryRun) return;
  if (!console_.MessagesWaitForUser()) return report_.AddMessage(place, message);
  // The lines of the projects before it come first, and so do their ends.
  RecordOutcomes(files_.Finish());
  console_.ShowMessage(message);
}

// A project that is not converted gets a copy of itself as its backup if it
// has none, so a backup that an earlier run made stays.
void ProjectWork::LeaveAsItWas(const std::u16string& path) {
  if (!request_.dryRun) files_.CopyIfAbsent(path, path + u".bak");
}

void ProjectWork::RecordOutcomes(const std::vector<Outcome>& outcomes) {
  for (const Outcome& outcome : outcomes) {
    const Replacement& replacement = underWay_[firstUnderWay_++];
    if (!outcome.done()) LeaveAsItWas(replacement.path);
    report_.Record(replacement.place, outcome.done() ? Result::kConverted : Result::kLeftAsItWas,
                   replacement.path, outcome.done() ? u"" : ReasonFor(outcome));
  }
  // Those recorded go once they are half: the list stays as long as the
  // replacements under way, at most twice.
  if (firstUnderWay_ * 2 >= underWay_.size()) {
    underWay_.erase(underWay_.begin(),
                    underWay_.begin() + static_cast<std::ptrdiff_t>(firstUnderWay_));
    firstUnderWay_ = 0;
  }
}

}  // namespace lstconvert
