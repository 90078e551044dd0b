// The files of the Windows platform, and the platform itself, on the plain
// Win32 API with wide characters throughout.
#include <shlwapi.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/in_flight.h"
#include "platform/platform.h"
#include "platform/win32_files.h"

namespace lstconvert {
namespace {

// Returns the absolute form of `path`, as the system gives it; empty on
// failure.
std::u16string FullPath(const std::u16string& path) {
  const std::wstring wide(path.begin(), path.end());
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return {};
  std::wstring buffer(needed, L'\0');
  const DWORD size = GetFullPathNameW(wide.c_str(), needed, buffer.data(), nullptr);
  if (size == 0 || size >= needed) return {};
  return FromWide(buffer.data(), size);
}

// How long the lock may deny access before the directory counts as one the
// user may not write to: a lock file that its run is deleting denies access
// for a moment.
constexpr ULONGLONG kLockDeniedMilliseconds = 2000;
constexpr DWORD kLockPollMilliseconds = 50;

// Replacements and copies go on kInFlight threads, files read ahead on
// them too, so that a file server answers several at once.
class Win32Files final : public Files {
 public:
  explicit Win32Files(Console& console) : console_(console) {}

  // The entries whose long names match the last part of `path`: a search
  // for "*.lst" also finds "x.lstx" through its short name.
  std::vector<std::u16string> ExpandWildcards(const std::u16string& path) override {
    const std::size_t separator = path.find_last_of(u"\\/:");
    const std::size_t start = separator == std::u16string::npos ? 0 : separator + 1;
    if (path.find_first_of(u"*?", start) == std::u16string::npos) return {path};
    std::vector<std::u16string> matches;
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        FindFirstFileExW(Wide(path), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return matches;
    const std::u16string pattern = path.substr(start);
    do {
      const std::u16string name = FromWide(found.cFileName, wcslen(found.cFileName));
      if (name != u"." && name != u".." && PathMatchSpecW(found.cFileName, Wide(pattern))) {
        matches.push_back(path.substr(0, start) + name);
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return matches;
  }

  // A folder, as GetFullPathNameW gives it (for "." the current directory);
  // a file, named in its folder as given. Its identity is its volume and
  // file index, which FILE_FLAG_BACKUP_SEMANTICS reads for folders too.
  PathEntry LookUpPath(const std::u16string& path) override {
    PathEntry entry;
    const std::u16string full = FullPath(path);
    const DWORD attributes =
        full.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(Wide(ExtendedPath(full)));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      entry.reason = ReasonOf(GetLastError());
      return entry;
    }
    Handle file;
    const std::optional<FileVersion> version = CurrentVersion(ExtendedPath(full), file);
    if (!version) {
      entry.reason = ReasonOf(GetLastError());
      return entry;
    }
    entry.id = version->id;
    const std::size_t separator = full.find_last_of(u"\\/");
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      entry.kind = PathEntry::Kind::kFolder;
      entry.folder = IsSeparator(full.back()) ? full : full + u"\\";
    } else if (GetFileType(file.get()) == FILE_TYPE_DISK && separator != std::u16string::npos) {
      entry.kind = PathEntry::Kind::kRegularFile;
      entry.folder = full.substr(0, separator + 1);
      entry.name = full.substr(separator + 1);
    } else {
      entry.kind = PathEntry::Kind::kOther;
    }
    return entry;
  }

  DirectoryListing ListDirectory(const std::u16string& directory) override {
    DirectoryListing listing{directory, {}, {}, {}, {}};
    // Every entry is listed and the program picks its project files by
    // name: a search for "*.lst" would also return "x.lstx" through its
    // short name.
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(Wide(ExtendedPath(directory + u"*")), FindExInfoBasic,
                                           &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      // The root of an empty drive has not even "." and "..".
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) listing.failure = ReasonOf(error);
      return listing;
    }
    do {
      std::u16string name = FromWide(found.cFileName, wcslen(found.cFileName));
      if (name == u"." || name == u"..") continue;
      // A junction or a link to a folder is a reparse point.
      const DWORD attributes = found.dwFileAttributes;
      const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      const bool temporary = name.starts_with(kTemporaryPrefix);
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && folder != temporary) {
        (folder ? listing.folders : listing.leftovers).push_back(name);
      }
      listing.names.push_back(std::move(name));
    } while (FindNextFileW(search, &found));
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) listing.failure = ReasonOf(error);
    FindClose(search);
    return listing;
  }

  void ReadAhead(const std::u16string& folder, const std::vector<std::u16string>& names,
                 std::span<const std::u16string_view> suffixes) override {
    readAhead_.Begin(folder, names, suffixes);
  }

  std::unique_ptr<LoadedFile> Load(const std::u16string& path, ReadFailure& failure) override {
    std::unique_ptr<LoadedFile> file;
    if (readAhead_.Take(path, file, failure)) return file;
    return ReadRegularFile(path, RetryBudget(), failure);
  }

  // The backup is the project itself: ReplaceFileW renames it to the
  // backup's name once it is still the version read, and puts the new file
  // in its place, so nothing is copied but a link's target.
  void Replace(std::unique_ptr<LoadedFile> loaded, NewContent content,
               const std::u16string& backup) override {
    std::shared_ptr<Win32LoadedFile> file(static_cast<Win32LoadedFile*>(loaded.release()));
    auto pieces = std::make_shared<NewContent>(std::move(content));
    const std::size_t slot = outcomes_.Reserve();
    RunJob(threads_, outcomes_, file->bytes().size(), slot, [this, file, pieces, backup, slot] {
      outcomes_.Set(slot, ReplaceNow(*file, pieces->pieces, backup));
    });
  }

  void CopyIfAbsent(const std::u16string& path, const std::u16string& backup) override {
    RunJob(threads_, outcomes_, 0, std::nullopt, [path, backup] {
      RetryBudget budget;
      CopyRegularFile(path, backup, budget);
    });
  }

  // MoveFileExW with MOVEFILE_WRITE_THROUGH over the project, once it is
  // still the version read and can be deleted, as for a replacement; the
  // backup's data reached the disk when it was made.
  Outcome Restore(std::unique_ptr<LoadedFile> project,
                  std::unique_ptr<LoadedFile> backup) override {
    auto& file = static_cast<Win32LoadedFile&>(*project);
    if (MoveOver(ExtendedPath(backup->path()), ExtendedPath(file.path()), true, file.version(),
                 file.budget)) {
      return {};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_INVALID) return {Step::kChanged, {}};
    return FailedStep(Step::kNotPutBack, error);
  }

  Outcome RemoveCopy(std::unique_ptr<LoadedFile> copy, const LoadedFile& project) override {
    const std::u16string target = ExtendedPath(copy->path());
    Handle looked;
    if (CurrentVersion(ExtendedPath(project.path()), looked) != project.version() ||
        !IsStillVersion(target, copy->version())) {
      return {Step::kChanged, {}};
    }
    if (!DeleteFileW(Wide(target))) return FailedStep(Step::kCopyNotRemoved, GetLastError());
    return {};
  }

  std::vector<Outcome> TakeOutcomes() override { return outcomes_.TakeReady(); }

  std::vector<Outcome> Finish() override {
    threads_.WaitUntilIdle();
    return outcomes_.TakeReady();
  }

  // The lock is a hidden file that no other program may open and that the
  // system deletes when its handle is closed, however the process ends.
  bool LockDirectory(const std::u16string& directory) override {
    lock_.Reset(INVALID_HANDLE_VALUE);
    const std::u16string path = ExtendedPath(directory + u".lstconvert.lock");
    bool told = false;
    ULONGLONG deniedSince = 0;
    for (;;) {
      if (lock_.Reset(CreateFileW(Wide(path), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                                  nullptr))) {
        return true;
      }
      const DWORD error = GetLastError();
      const ULONGLONG now = GetTickCount64();
      if (error == ERROR_SHARING_VIOLATION) {
        deniedSince = 0;
        if (!told) {
          console_.WriteErrorLines(u"waiting for another run in this directory to end");
          told = true;
        }
      } else if (error == ERROR_ACCESS_DENIED && IsTransientFailure(error, path)) {
        if (deniedSince == 0) deniedSince = now;
        if (now - deniedSince >= kLockDeniedMilliseconds) return false;
      } else {
        return false;
      }
      if (console_.Interrupted()) return false;
      Sleep(kLockPollMilliseconds);
      if (console_.Interrupted()) return false;
    }
  }

  void RemoveLeftovers(const DirectoryListing& listing) override {
    RetryBudget budget;
    for (const std::u16string& name : listing.leftovers) {
      DeleteTemporary(ExtendedPath(listing.directory + name), budget);
    }
  }

 private:
  static constexpr std::size_t kInFlight = 8;

  // The backup, the read and the replacement of one project share the
  // file's budget of waiting: a project that another program holds delays
  // the batch by about kRetryMilliseconds at most.
  Outcome ReplaceNow(Win32LoadedFile& file, std::span<const std::string_view> pieces,
                     const std::u16string& backup) {
    const std::u16string& path = file.path();
    DWORD attributes = 0;
    if (const Outcome left = ReplaceableKind(path, attributes); !left.done()) return left;
    // A link's backup is a copy of its target, which stays as it is.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      const std::optional<FileVersion> copied =
          CopyRegularFile(path, backup, file.budget, file.version());
      if (copied != file.version()) {
        return copied ? Outcome{Step::kChanged, {}}
                      : FailedStep(Step::kBackupNotMade, GetLastError());
      }
    }
    if (!ReplaceRegularFile(path, pieces, file.version(), file.budget, backup,
                            ReplaceKeepingMetadata, attributes)) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_INVALID) return {Step::kChanged, {}};
      // ReplaceFileW could not rename the project to its backup.
      if (error == ERROR_UNABLE_TO_REMOVE_REPLACED) return FailedStep(Step::kBackupNotMade, error);
      return FailedStep(Step::kNotPutInPlace, error);
    }
    return {};
  }

  Console& console_;
  Handle lock_;  // the lock file, open as long as the platform
  OutcomeQueue outcomes_;
  WorkerPool threads_{kInFlight};
  lstconvert::ReadAhead readAhead_{
      threads_, [](const std::u16string& path, ReadFailure& failure, std::uint64_t most) {
        return std::unique_ptr<LoadedFile>(ReadRegularFile(path, RetryBudget(), failure, most));
      }};
};

}  // namespace

Platform CreatePlatform(int, char**) {
  Platform platform;
  platform.console = CreateWin32Console();
  platform.files = std::make_unique<Win32Files>(*platform.console);
  return platform;
}

}  // namespace lstconvert
