// Replacing files on Windows: a converted project is written beside it under
// a unique temporary name, flushed, and put in the project's place by
// ReplaceFileW, which keeps the project's own metadata; each step that
// another program can block is tried again (RetryBudget).
#include <functional>
#include <optional>
#include <string>

#include "platform/win32_files.h"

namespace lstconvert {
namespace {

// After `replace` failed with ERROR_UNABLE_TO_MOVE_REPLACEMENT (the replaced
// file may no longer exist) or ..._2 (it may exist under another name), the
// temporary file holds the complete new content and has taken over the
// project's metadata. It is moved to `target`, on a budget of its own since
// the project's bytes are at stake, unless a file is there again; it is
// deleted only then, and otherwise left where it is.
bool PutInPlace(const std::u16string& temporary, const std::u16string& target, DWORD allowance) {
  RetryBudget restore(allowance);
  if (MoveOver(temporary, target, false, std::nullopt, restore)) return true;
  const DWORD attributes = GetFileAttributesW(Wide(target));
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteTemporary(temporary, restore);
  }
  return false;
}

// Deletes the temporary file at `temporary` and fails with the last error
// `error`, which the deletion would otherwise take the place of.
bool DeleteAndFail(const std::u16string& temporary, RetryBudget& budget, DWORD error) {
  DeleteTemporary(temporary, budget);
  SetLastError(error);
  return false;
}

}  // namespace

bool ReplaceKeepingMetadata(const std::u16string& replaced, const std::u16string& replacement,
                            const std::u16string& backup) {
  return ReplaceFileW(Wide(replaced), Wide(replacement), Wide(backup),
                      REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
}

Outcome ReplaceableKind(const std::u16string& path, DWORD& attributes) {
  attributes = GetFileAttributesW(Wide(ExtendedPath(path)));
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return {Step::kNotOpenedAgain, ReasonOf(GetLastError())};
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {Step::kChanged, {}};
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return {Step::kReadOnly, {}};
  return {};
}

Outcome FailedStep(Step step, DWORD error) {
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return {Step::kHeld, {}};
  return {step, ReasonOf(error)};
}

bool ReplaceRegularFile(const std::u16string& path, std::span<const std::string_view> pieces,
                        const FileVersion& read, RetryBudget& budget, const std::u16string& backup,
                        const ReplaceCall& replace, std::optional<DWORD> known) {
  const std::u16string target = ExtendedPath(path);
  const DWORD attributes = known ? *known : GetFileAttributesW(Wide(target));
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return false;
  }
  // The new file has the project's attributes from the start: ReplaceFileW
  // gives it them as well, but Wine's does not.
  Handle file;
  const std::u16string temporary =
      NewTemporaryBeside(target, target, budget, [&](const std::u16string& name) {
        return file.Reset(CreateFileW(Wide(name), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      SettableAttributes(attributes), nullptr));
      });
  if (temporary.empty()) return false;
  const std::u16string kept = ExtendedPath(backup);
  std::function<bool()> attempt;
  try {
    if (!WriteAll(file.get(), pieces) || !FlushFileBuffers(file.get()) || !file.Close()) {
      const DWORD error = GetLastError();
      if (file.valid()) file.Close();
      return DeleteAndFail(temporary, budget, error);
    }
    // A link becomes a regular file and its target is left alone; it has no
    // metadata of its own worth keeping.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return MoveOver(temporary, target, true, read, budget) ||
             DeleteAndFail(temporary, budget, GetLastError());
    }
    // The project becomes the backup: its data must be on the disk first.
    attempt = [&] {
      return IsStillVersion(target, read, true) && replace(target, temporary, kept);
    };
  } catch (...) {
    // A want of memory before the replacement is tried: nothing of it stays.
    // Once tried, a failed replacement may leave the project's content in
    // the temporary file alone, so from there on it is never deleted so.
    RetryBudget once(0);
    DeleteTemporary(temporary, once);
    throw;
  }
  const DWORD error = budget.Retry(target, attempt);
  if (error == ERROR_SUCCESS) {
    // ReplaceFileW cannot be asked to write through; the flush makes the
    // replacement durable. It never decides the outcome.
    RetryBudget once(0);
    FlushFile(target, once);
    return true;
  }
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    if (PutInPlace(temporary, target, budget.allowance())) return true;
    SetLastError(error);
    return false;
  }
  return DeleteAndFail(temporary, budget, error);
}

}  // namespace lstconvert
