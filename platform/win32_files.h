// The file operations of the Windows platform, on the plain Win32 API with
// wide characters throughout. File operations use the "\\?\" form of a full
// path, so long paths work and names such as "CON.lst" name files, not
// devices.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs: CommandLineToArgvW.
#include <shellapi.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/common.h"
#include "platform/files.h"

namespace lstconvert {

inline const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

inline std::u16string FromWide(const wchar_t* text, std::size_t size) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), size);
}

inline bool IsSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

// An open handle, closed with it.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  // Takes `handle`, closing the one held before; true if `handle` is valid.
  bool Reset(HANDLE handle) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
    return valid();
  }
  // Closes now and reports whether the close succeeded.
  bool Close() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

// The "\\?\" form of an absolute path: "C:\x" becomes "\\?\C:\x" and
// "\\server\share\x" becomes "\\?\UNC\server\share\x". Other paths stay.
std::u16string ExtendedPath(const std::u16string& path);

// How long the operations on one file may wait in all for other programs to
// let go of it: the report designer, virus scanners, the search indexer and
// sync clients hold files for moments all the time.
inline constexpr DWORD kRetryMilliseconds = 2000;

// True if the operation on `target` that failed with `error` may succeed
// when tried again: another program holds or locks the file, or access to it
// is denied while it is neither read-only nor a directory (a file that is
// being deleted, or that a scanner has just opened, denies access for a
// moment; a read-only file or a directory denies it for good).
bool IsTransientFailure(DWORD error, const std::u16string& target);

// The waiting that the operations on one file may still do. Each operation
// waits about 1 ms after its first transient failure and about twice as long
// after each further one, up to 100 ms, every wait jittered; the waits of all
// operations sharing a budget add up to at most its allowance.
class RetryBudget {
 public:
  explicit RetryBudget(DWORD milliseconds = kRetryMilliseconds);

  // Calls `attempt` until it succeeds, fails in a way that is not transient
  // for `target`, or the budget is spent; it is always called once. Returns
  // ERROR_SUCCESS, or the error of the last attempt (GetLastError after it).
  DWORD Retry(const std::u16string& target, const std::function<bool()>& attempt);

  DWORD allowance() const { return allowance_; }

 private:
  DWORD allowance_;
  DWORD left_;
  std::uint32_t random_;
};

/// A regular file read on Windows: its bytes, and the waiting that the
/// operations on it may still do for other programs to let it go.
class Win32LoadedFile final : public LoadedFile {
 public:
  Win32LoadedFile(std::u16string path, FileVersion version, bool readOnly, std::string content,
                  RetryBudget budget)
      : LoadedFile(std::move(path), version, readOnly),
        content_(std::move(content)),
        budget(budget) {
    bytes_ = content_;
  }

 private:
  std::string content_;

 public:
  RetryBudget budget;
};

// The steps that reading, copying and replacing files share.

// The version of the file that `info` describes.
FileVersion VersionOf(const BY_HANDLE_FILE_INFORMATION& info);

// True if `target` still names the file version `read` and can be replaced
// now: it is opened for deletion, as ReplaceFileW opens it, which fails while
// another program holds it without sharing deletion. If `flush`, its data is
// flushed to the disk too. On a mismatch the last error is ERROR_FILE_INVALID,
// which is never retried.
bool IsStillVersion(const std::u16string& target, const FileVersion& read, bool flush = false);

// Creates a new file beside `target` under a unique temporary name, with
// `create`, which must fail with ERROR_FILE_EXISTS or ERROR_ALREADY_EXISTS
// if the name is taken. Transient failures are retried as failures of
// `blame`. The new file's name, or empty.
std::u16string NewTemporaryBeside(const std::u16string& target, const std::u16string& blame,
                                  RetryBudget& budget,
                                  const std::function<bool(const std::u16string&)>& create);

// Deletes the temporary file at `path`, which a scanner may hold for a moment.
void DeleteTemporary(const std::u16string& path, RetryBudget& budget);

// Of `attributes`, those that SetFileAttributesW sets, read-only excepted.
DWORD SettableAttributes(DWORD attributes);

// Flushes the file at `path` to the disk.
bool FlushFile(const std::u16string& path, RetryBudget& budget);

// Moves `temporary` to `target` in one durable step: with `replace` over the
// file there, provided it is then still `expected` (when given), otherwise
// only if no entry has the name `target`.
bool MoveOver(const std::u16string& temporary, const std::u16string& target, bool replace,
              const std::optional<FileVersion>& expected, RetryBudget& budget);

// The bytes of the regular file at `path` and the version they were read
// from, unless it has more than `most` bytes. Directories and devices are
// never read. Nothing, and with `failure` why, if it is not read.
std::unique_ptr<Win32LoadedFile> ReadRegularFile(const std::u16string& path, RetryBudget budget,
                                                 ReadFailure& failure,
                                                 std::uint64_t most = UINT64_MAX);

// The system's words for the error `error` (FormatMessageW).
std::u16string ReasonOf(DWORD error);

/// Returns the outcome of `step`, which failed with `error`. A file that
/// another program holds past the wait is told as such, whatever the step.
Outcome FailedStep(Step step, DWORD error);

/// Opens the file or folder at the extended path `target` to look at it, into
/// `file`. Returns its version, or nothing, GetLastError set, on failure.
std::optional<FileVersion> CurrentVersion(const std::u16string& target, Handle& file);

// Done if `path` names a file that is not read-only, its attributes going to
// `attributes`; otherwise why it is not replaced. It looks only, so a file
// that another program holds passes.
Outcome ReplaceableKind(const std::u16string& path, DWORD& attributes);

/// Copies the regular file `source` to `target` in one durable step, by
/// CopyFileExW: named streams and every attribute but read-only. Replaces an
/// entry at `target` only if the version copied is `replacing`. Returns the
/// version copied, or nothing if no copy was put there.
std::optional<FileVersion> CopyRegularFile(
    const std::u16string& source, const std::u16string& target, RetryBudget& budget,
    const std::optional<FileVersion>& replacing = std::nullopt);

// Puts the file `replacement` in the place of the file `replaced`, which
// keeps its own metadata and is renamed to `backup`; false with GetLastError
// set on failure. In the program this is ReplaceFileW; tests pass stand-ins
// to reach its rarer failures.
using ReplaceCall =
    std::function<bool(const std::u16string& replaced, const std::u16string& replacement,
                       const std::u16string& backup)>;

// ReplaceFileW, ignoring what cannot be merged: the replacement takes over the
// replaced file's creation time, short name, object ID, DACL, encryption,
// compression, attributes and named streams, as far as the file system keeps
// them, and the replaced file itself becomes `backup`.
bool ReplaceKeepingMetadata(const std::u16string& replaced, const std::u16string& replacement,
                            const std::u16string& backup);

/// Puts `pieces` at `path` with `replace` if the file there (of `attributes`,
/// if known) is writable and still the version `read`, else the last error is
/// ERROR_FILE_INVALID. The project becomes `backup`, a link a regular file; if
/// `replace` took the project away, the new content takes its place. Returns
/// false, GetLastError set, on failure.
bool ReplaceRegularFile(const std::u16string& path, std::span<const std::string_view> pieces,
                        const FileVersion& read, RetryBudget& budget, const std::u16string& backup,
                        const ReplaceCall& replace = ReplaceKeepingMetadata,
                        std::optional<DWORD> attributes = std::nullopt);

/// Writes every piece to `file`. Returns false, GetLastError set, if a
/// write fails or writes nothing.
bool WriteAll(HANDLE file, std::span<const std::string_view> pieces);

/// Returns the console of the process.
std::unique_ptr<Console> CreateWin32Console();

}  // namespace lstconvert
