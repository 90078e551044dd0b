// An in-memory platform for tests: a current directory of entries, recorded
// messages and console output, and a failure that can be injected at any
// single file operation.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lstconvert::testing {

enum class EntryKind { kRegularFile, kDirectory, kFifo };

struct FakeEntry {
  EntryKind kind = EntryKind::kRegularFile;
  std::string content;
  bool readOnly = false;
  std::uint64_t file = 0;  // a new number for every file written, as an inode
};

class FakeLoadedFile final : public LoadedFile {
 public:
  FakeLoadedFile(std::u16string path, FileVersion version, bool readOnly, std::string content)
      : LoadedFile(std::move(path), version, readOnly), content_(std::move(content)) {
    bytes_ = content_;
  }

 private:
  std::string content_;
};

class FakePlatform final : public Files, public Console {
 public:
  static constexpr char16_t kDirectory[] = u"/work/";
  static constexpr char16_t kFailureReason[] = u"Input/output error";

  bool startupSucceeds = true;
  std::vector<std::u16string> arguments;
  // Entries of the current directory by name.
  std::map<std::u16string, FakeEntry> entries;
  std::vector<std::u16string> messages;
  std::u16string console, errors;
  // Whether the directory can be locked, and what the batch did after it.
  bool lockable = true;
  bool leftoversRemoved = false;
  bool finished = false;
  // The user interrupts the run, or will while the first message is shown.
  bool interrupted = false;
  bool interruptAtMessage = false;
  // Whether a message waits for the user: otherwise it goes to `errors`.
  bool messagesWait = true;
  // File operations so far (reads, copies, replaces), counted from 1.
  int fileOperations = 0;
  // The file operation with this number fails without any effect.
  std::optional<int> failingOperation;
  // Right after the file operation with this number the process "dies":
  // ProcessDied is thrown out of the platform.
  std::optional<int> dyingAfterOperation;
  struct ProcessDied {};
  // Thrown where the process would end as an interrupt ends it.
  struct Stopped {};

  void AddFile(const std::u16string& name, const std::string& content) {
    entries[name] = {EntryKind::kRegularFile, content, false, ++filesWritten_};
  }
  // Content of the regular file `name`, or nothing.
  std::optional<std::string> Content(const std::u16string& name) const {
    const auto found = entries.find(name);
    if (found == entries.end() || found->second.kind != EntryKind::kRegularFile) return {};
    return found->second.content;
  }

  // Files.
  std::vector<std::u16string> ExpandWildcards(const std::u16string& path) override {
    return {path};
  }

  // "." and kDirectory name the current directory, a bare name its entry.
  PathEntry LookUpPath(const std::u16string& path) override {
    if (path == u"." || path == kDirectory) {
      return {PathEntry::Kind::kFolder, kDirectory, {}, {0, 1}, {}};
    }
    const auto found = entries.find(path);
    if (found == entries.end()) {
      return {PathEntry::Kind::kNothing, {}, {}, {}, u"No such file or directory"};
    }
    const EntryKind kind = found->second.kind;
    return {kind == EntryKind::kDirectory     ? PathEntry::Kind::kFolder
            : kind == EntryKind::kRegularFile ? PathEntry::Kind::kRegularFile
                                              : PathEntry::Kind::kOther,
            kDirectory,
            path,
            {0, found->second.file + 2},
            {}};
  }

  // In a fixed scrambled order, as a real directory gives no order either.
  DirectoryListing ListDirectory(const std::u16string& directory) override {
    DirectoryListing listed{directory, {}, {}, {}, {}};
    if (directory != kDirectory) return listed;
    for (const auto& [name, entry] : entries) {
      listed.names.push_back(name);
      if (entry.kind == EntryKind::kDirectory) listed.folders.push_back(name);
    }
    std::shuffle(listed.names.begin(), listed.names.end(), std::mt19937(7));
    return listed;
  }

  bool LockDirectory(const std::u16string&) override { return lockable; }
  void RemoveLeftovers(const DirectoryListing&) override { leftoversRemoved = true; }

  void ReadAhead(const std::u16string&, const std::vector<std::u16string>&,
                 std::span<const std::u16string_view>) override {}

  std::unique_ptr<LoadedFile> Load(const std::u16string& path, ReadFailure& failure) override {
    const bool failed = Fails();
    DieIfDue();
    const FakeEntry* entry = failed ? nullptr : Find(path);
    if (entry != nullptr && entry->kind == EntryKind::kRegularFile) {
      return std::make_unique<FakeLoadedFile>(path, VersionOf(*entry), entry->readOnly,
                                              entry->content);
    }
    using enum ReadFailure::Kind;
    failure = {failed             ? kUnreadable
               : entry == nullptr ? kMissing
                                  : kNotAFile,
               failed ? kFailureReason : u""};
    return nullptr;
  }

  // The backup step and the replacement count as two file operations, as
  // the two renames they are on disk. Each failing step is told as the real
  // platforms tell it, with kFailureReason as the system's words.
  void Replace(std::unique_ptr<LoadedFile> file, NewContent content,
               const std::u16string& backup) override {
    std::string bytes;
    for (const std::string_view piece : content.pieces) bytes += piece;
    outcomes_.push_back(ReplaceNow(*file, bytes, backup));
  }

  void CopyIfAbsent(const std::u16string& path, const std::u16string& backup) override {
    if (Fails()) return;
    const FakeEntry* from = Find(path);
    if (from != nullptr && from->kind == EntryKind::kRegularFile && Find(backup) == nullptr) {
      entries[Name(backup)] = {EntryKind::kRegularFile, from->content, from->readOnly,
                               ++filesWritten_};
    }
    DieIfDue();
  }

  // One file operation: the backup renamed over the project.
  Outcome Restore(std::unique_ptr<LoadedFile> project,
                  std::unique_ptr<LoadedFile> backup) override {
    if (Fails()) return {Step::kNotPutBack, kFailureReason};
    const FakeEntry* now = Find(project->path());
    if (now == nullptr || VersionOf(*now) != project->version()) return {Step::kChanged, u""};
    entries[Name(project->path())] = entries.at(Name(backup->path()));
    entries.erase(Name(backup->path()));
    DieIfDue();
    return {};
  }

  // One file operation: the copy removed.
  Outcome RemoveCopy(std::unique_ptr<LoadedFile> copy, const LoadedFile& project) override {
    if (Fails()) return {Step::kCopyNotRemoved, kFailureReason};
    const FakeEntry* now = Find(project.path());
    const FakeEntry* old = Find(copy->path());
    if (now == nullptr || old == nullptr || VersionOf(*now) != project.version() ||
        VersionOf(*old) != copy->version()) {
      return {Step::kChanged, u""};
    }
    entries.erase(Name(copy->path()));
    DieIfDue();
    return {};
  }

  std::vector<Outcome> TakeOutcomes() override { return std::exchange(outcomes_, {}); }
  std::vector<Outcome> Finish() override {
    finished = true;
    return TakeOutcomes();
  }

  // Console.
  bool Startup() override { return startupSucceeds; }
  std::vector<std::u16string> Arguments() override { return arguments; }
  void WriteOutput(std::u16string_view text) override { console += text; }
  void WriteError(std::u16string_view text) override { errors += text; }
  void WriteErrorLines(std::u16string_view text) override { errors += text; }
  bool TellOutputFailures() override { return false; }
  bool MessagesWaitForUser() override { return messagesWait; }
  void ShowMessage(const std::u16string& text) override {
    messages.push_back(text);
    interrupted = interrupted || interruptAtMessage;
  }
  void ShowOnOwnConsole(const std::u16string&) override {}
  void HoldOwnConsole() override {}
  bool Interrupted() override { return interrupted; }
  [[noreturn]] void ExitInterrupted() override { throw Stopped(); }

 private:
  std::uint64_t filesWritten_ = 0;
  std::vector<Outcome> outcomes_;

  static FileVersion VersionOf(const FakeEntry& entry) {
    return {{0, entry.file}, entry.content.size(), 0};
  }

  Outcome ReplaceNow(const LoadedFile& file, const std::string& bytes,
                     const std::u16string& backup) {
    if (Fails()) return {Step::kNotWritten, kFailureReason};
    FakeEntry* entry = Find(file.path());
    const FakeEntry* old = Find(backup);
    if (entry == nullptr || entry->kind != EntryKind::kRegularFile) {
      return {Step::kNotOpenedAgain, u"No such file or directory"};
    }
    if (VersionOf(*entry) != file.version()) return {Step::kChanged, u""};
    if (entry->readOnly) return {Step::kReadOnly, u""};
    if (old != nullptr && old->kind == EntryKind::kDirectory) {
      return {Step::kBackupNotMade, u"Is a directory"};
    }
    entries[Name(backup)] = *entry;
    DieIfDue();
    if (Fails()) return {Step::kNotPutInPlace, kFailureReason};
    *entry = {EntryKind::kRegularFile, bytes, false, ++filesWritten_};
    DieIfDue();
    return {};
  }

  bool Fails() {
    ++fileOperations;
    if (fileOperations == failingOperation) {
      DieIfDue();
      return true;
    }
    return false;
  }
  void DieIfDue() const {
    if (fileOperations == dyingAfterOperation) throw ProcessDied();
  }

  static std::u16string Name(const std::u16string& path) {
    const std::u16string directory = kDirectory;
    return path.starts_with(directory) ? path.substr(directory.size()) : u"";
  }
  FakeEntry* Find(const std::u16string& path) {
    const auto found = entries.find(Name(path));
    return found == entries.end() ? nullptr : &found->second;
  }
};

// The two refusal messages, spelled out here so that a changed text fails.
inline std::u16string Unsaved(const std::u16string& path) {
  return u"The file " + path +
         u" must be saved in the List&Label designer. It cannot be processed!";
}
inline std::u16string Bound(const std::u16string& path) {
  return u"The file " + path +
         u" has been set to work with the table Partlist in the List&Label designer. It cannot be "
         u"processed!";
}

}  // namespace lstconvert::testing
