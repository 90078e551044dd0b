// The files the conversion reads, replaces and backs up. Each platform
// implements this interface; the tests fake it in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lstconvert {

/// A file on its volume. Equal ids name the same file, however written.
struct FileId {
  std::uint64_t volume = 0, file = 0;
  bool operator==(const FileId&) const = default;
};

/// A file in one state. Equal versions mean the same, unchanged file.
struct FileVersion {
  FileId id;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  bool operator==(const FileVersion&) const = default;
};

/// Why a file could not be read.
struct ReadFailure {
  enum class Kind {
    kMissing,     // no entry has the name
    kNotAFile,    // a folder, a FIFO, a device: never opened
    kUnreadable,  // the system refused to open or read it
    kTooLarge,    // it would not fit in the memory left
    kHeld,        // another program holds it open without sharing it
  } kind = Kind::kUnreadable;
  std::u16string reason;  // the system's words
};

/// The step at which a file operation failed.
enum class Step {
  kNone,
  kNotOpenedAgain,
  kNotWritten,
  kNotOnDisk,
  kReadOnly,
  kChanged,
  kBackupNotMade,
  kNotPutInPlace,
  kBackupNotOnDisk,
  kNotPutBack,
  kCopyNotRemoved,
  kHeld,
};

/// Returns the words that name `step` in a report: "backup not made".
std::u16string_view StepText(Step step);

/// What became of a file operation: done, or left at the step that failed.
struct Outcome {
  Step failed = Step::kNone;
  std::u16string reason;  // the system's words
  bool done() const { return failed == Step::kNone; }
};

/// A regular file as it was read. It owns its bytes and its version, and
/// whatever the platform keeps of it until it is replaced or let go.
class LoadedFile {
 public:
  virtual ~LoadedFile() = default;
  const std::u16string& path() const { return path_; }
  std::string_view bytes() const { return bytes_; }
  const FileVersion& version() const { return version_; }
  /// Returns true if the file is read-only, which Replace leaves alone.
  bool readOnly() const { return readOnly_; }

 protected:
  LoadedFile(std::u16string path, FileVersion version, bool readOnly)
      : path_(std::move(path)), version_(version), readOnly_(readOnly) {}
  std::u16string path_;
  std::string_view bytes_;
  FileVersion version_;
  bool readOnly_;
};

/// The bytes of a new file: pieces of a loaded file's bytes and of `texts`.
struct NewContent {
  std::vector<std::string> texts;
  std::vector<std::string_view> pieces;
};

/// The entries of a folder. An entry's full path is `directory` and its name.
struct DirectoryListing {
  std::u16string directory;  // absolute, ending in a separator
  std::vector<std::u16string> names;
  std::vector<std::u16string> folders;    // real folders: no link, no temporary of the program
  std::vector<std::u16string> leftovers;  // the program's temporary files
  std::u16string failure;                 // why it could not be read to its end
};

/// What a path given on the command line names.
struct PathEntry {
  enum class Kind { kNothing, kFolder, kRegularFile, kOther } kind = Kind::kNothing;
  std::u16string folder;  // absolute, ending in a separator: the folder, or the file's
  std::u16string name;    // a file's name, as the path gives it
  FileId id;
  std::u16string reason;  // why it names nothing
};

class Files {
 public:
  virtual ~Files() = default;

  /// Returns the paths that `path` names: on Windows each entry that a
  /// "*" or "?" in its last part matches, as cmd leaves that to programs;
  /// elsewhere `path` itself. Returns none if a pattern matches nothing.
  virtual std::vector<std::u16string> ExpandWildcards(const std::u16string& path) = 0;

  /// Looks up what `path` names, a link followed; "." is the current folder.
  virtual PathEntry LookUpPath(const std::u16string& path) = 0;

  /// Lists the entries of the folder `directory` but "." and "..".
  virtual DirectoryListing ListDirectory(const std::u16string& directory) = 0;

  /// Waits until no other run works in `directory`, then keeps other runs
  /// out until the next call. Returns false if the folder cannot be locked
  /// or the wait was interrupted; the run then goes on unlocked.
  virtual bool LockDirectory(const std::u16string& directory) = 0;

  /// Removes the temporary files of `listing`, which a killed run left.
  /// Only a run that holds the folder's lock may call it.
  virtual void RemoveLeftovers(const DirectoryListing& listing) = 0;

  /// Begins to read ahead, in order, `folder` + name + suffix for each of
  /// `names` and each of `suffixes`, so that Load finds them read. Those not
  /// loaded in turn are let go.
  virtual void ReadAhead(const std::u16string& folder, const std::vector<std::u16string>& names,
                         std::span<const std::u16string_view> suffixes) = 0;

  /// Reads the regular file at `path`, a link followed. Returns it, or
  /// nothing and why in `failure`. A FIFO or device is never opened.
  virtual std::unique_ptr<LoadedFile> Load(const std::u16string& path, ReadFailure& failure) = 0;

  /// Begins to replace `file` by `content` in one durable step, the old file
  /// kept as `backup`. Its outcome comes from TakeOutcomes, in order.
  virtual void Replace(std::unique_ptr<LoadedFile> file, NewContent content,
                       const std::u16string& backup) = 0;

  /// Begins to copy the file at `path` to `backup` if no entry has that name.
  virtual void CopyIfAbsent(const std::u16string& path, const std::u16string& backup) = 0;

  /// Puts `backup` in the place of `project` in one durable step, if the
  /// project is still the version read. Returns what became of it.
  virtual Outcome Restore(std::unique_ptr<LoadedFile> project,
                          std::unique_ptr<LoadedFile> backup) = 0;

  /// Removes `copy` if it and `project` are still the versions read.
  /// Returns what became of it.
  virtual Outcome RemoveCopy(std::unique_ptr<LoadedFile> copy, const LoadedFile& project) = 0;

  /// Returns the outcomes of the replacements that have ended, in the order
  /// they were begun, each once.
  virtual std::vector<Outcome> TakeOutcomes() = 0;

  /// Waits for every replacement and copy begun, and returns the outcomes
  /// that TakeOutcomes has not returned.
  virtual std::vector<Outcome> Finish() = 0;
};

}  // namespace lstconvert
