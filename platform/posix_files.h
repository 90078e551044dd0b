// The file operations of the POSIX platform, on native paths (UTF-8 bytes).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/common.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/in_flight.h"

namespace lstconvert {

/// An open file descriptor, closed with it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { Close(); }
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  /// Closes the descriptor now. Returns false if the close failed.
  bool Close() { return fd_ < 0 || close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

/// Returns the system's words for the error `error`.
std::u16string ReasonOf(int error);

/// Returns the native path of `path`, and the other way round.
std::string NativePath(std::u16string_view path);
std::u16string PathOf(std::string_view native);

FileVersion VersionOf(const struct stat& status);

/// Returns true if the file at `path` (a link followed) is the version `read`.
bool IsVersion(const std::string& path, const FileVersion& read);

/// Opens `path` without making its time of last access the present, if the
/// process may (its owner, or root): reading changes nothing of a file.
int OpenWithoutAccessTime(const std::string& path, int flags);

/// Set when an open of this thread failed for want of descriptors (EMFILE,
/// ENFILE): the same open may succeed once the files in flight are put in
/// place.
extern thread_local bool descriptorShortage;

/// Returns the directory part of `path`: "." for a bare name.
std::string DirectoryOf(const std::string& path);

/// Flushes a file's data and metadata to the disk itself: on macOS fsync
/// stops at the drive's cache.
bool Flush(int fd);

/// Flushes a file's data and what is needed to read it back: a file nobody
/// wrote lately has nothing to write, not even its time of last access.
bool FlushData(int fd);

/// Returns true if the system holds little unwritten data besides `own`
/// bytes of the run's files: a flush of the file system then waits for
/// little else.
bool OthersHaveLittleUnwritten(std::uint64_t own);

/// Returns the memory the run can take without the system taking it from
/// other programs. (A limit on address space fails an allocation instead.)
std::uint64_t AvailableMemory();

/// Makes a rename in `directory` durable. Some file systems cannot flush a
/// directory; the rename has happened anyway.
void FlushDirectory(const std::string& directory);

/// Renames `from` to `to` if no entry has the name `to`: in one step if
/// the file system can, otherwise after a look (FAT, exFAT), other runs
/// being kept out by the lock.
bool RenameToNewName(const std::string& from, const std::string& to);

/// Writes all of `pieces`, one after the other, to `fd`. Returns false on
/// an error.
bool WriteAll(int fd, std::span<const std::string_view> pieces);
bool WriteAll(int fd, std::string_view bytes);

/// Gives the new file `to` the owner, group, permission bits and extended
/// attributes of `from`, as far as the file system and process allow. If
/// the access ACL is lost, the group gets no access: its bits would widen
/// the ACL's mask to the whole group.
void CopyMetadata(int from, const struct stat& status, int to);

/// Returns true if one flush of the file system that holds `directory`
/// reaches the disk and its files may be flushed at once: ext2-4, XFS,
/// btrfs. FUSE, network and FAT file systems may stop short of the disk.
bool IsLocalDiskFileSystem(const std::string& directory);

/// Returns a new name in `directory`: the temporaries' prefix and twelve
/// random hexadecimal digits.
std::string TemporaryName(const std::string& directory);

/// A new file in `directory`, under a unique name, with the permission bits
/// `mode` (the umask applied); removed again unless it was renamed away.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& directory, mode_t mode);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (error_ == 0 && !renamed_) unlink(path_.c_str());
  }
  bool created() const { return file_.get() >= 0; }
  int error() const { return error_; }  // why it was not created
  int get() const { return file_.get(); }
  bool FlushAndClose() { return Flush(file_.get()) && file_.Close(); }
  bool Close() { return file_.Close(); }
  bool RenameOnto(const std::string& target) {
    return renamed_ = rename(path_.c_str(), target.c_str()) == 0;
  }
  bool RenameToNew(const std::string& target) { return renamed_ = RenameToNewName(path_, target); }
  bool renamed() const { return renamed_; }

 private:
  std::string path_;
  FileDescriptor file_;
  int error_;
  bool renamed_ = false;
};

/// Returns a copy of the open file `from`, content and metadata, in
/// `folder`: still open and not flushed. Returns nothing on failure.
std::unique_ptr<TemporaryFile> CopyInto(int from, const struct stat& status,
                                        const std::string& folder);

/// Returns a copy of the regular file `source`, with its metadata, in
/// `folder` if no entry has the name `target`: open, not flushed. Returns
/// nothing otherwise.
std::unique_ptr<TemporaryFile> CopyForNewName(const std::string& source, const std::string& target,
                                              const std::string& folder);

/// Memory for the bytes of files, lent to each file read and taken back:
/// only grows, never cleared, so no read costs fresh, zero-filled pages.
class BufferPool {
 public:
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
  };
  /// Returns a buffer of at least `size` bytes.
  Buffer Lend(std::size_t size);
  /// Makes `buffer` at least `size` bytes, keeping its first `keep`.
  static void Grow(Buffer& buffer, std::size_t size, std::size_t keep);
  void TakeBack(Buffer buffer);

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

/// A regular file read on POSIX: its bytes in a buffer of the pool, and the
/// file itself, open, so that replacing it costs no second look-up.
class PosixLoadedFile final : public LoadedFile {
 public:
  PosixLoadedFile(std::u16string path, std::string native, FileDescriptor file,
                  const struct stat& status, BufferPool& pool, BufferPool::Buffer buffer,
                  std::size_t size);
  ~PosixLoadedFile() override { pool_.TakeBack(std::move(buffer_)); }
  std::string native;
  FileDescriptor file;
  struct stat status;

 private:
  BufferPool& pool_;
  BufferPool::Buffer buffer_;
};

/// Reads the regular file at `path` unless it has more than `most` bytes.
/// Returns it, or nothing and why in `failure`.
std::unique_ptr<PosixLoadedFile> ReadRegularFile(const std::u16string& path, BufferPool& pool,
                                                 ReadFailure& failure,
                                                 std::uint64_t most = UINT64_MAX);

/// Folders for temporary files, made in a project's folder on a volume that
/// is no local disk: the kernel takes new names in one folder one at a
/// time, each a round trip to the server, and the project's folder then
/// waits only for renames. Each folder is lent to one job at a time.
class WorkFolders {
 public:
  ~WorkFolders() { RemoveAll(); }
  /// Lends a folder for temporaries in `directory`. Returns `directory`
  /// itself if no folder can be made there.
  std::string Lend(const std::string& directory);
  void TakeBack(const std::string& directory, const std::string& folder) noexcept;
  /// Removes every folder made, none being lent.
  void RemoveAll();

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> made_;       // each directory's work folder, or ""
  std::multimap<std::string, std::string> free_;  // the folders in it not lent
  std::vector<std::string> inside_;               // every folder made in one of those
};

/// Puts converted files and copies in place. On a local disk they go in
/// groups, on a thread of its own, so that they share their waits for the
/// disk; on other file systems each goes alone on a thread of a pool, many
/// at once, so that their round trips to a file server overlap (see
/// doc/design.md). On the calling thread if no thread can be started.
class GroupCommit {
 public:
  struct Replacement;
  static constexpr std::size_t kGroupFiles = 32;
  static constexpr std::size_t kGroupBytes = 32 << 20;
  // How many files go at once to a volume that is no local disk, at most.
  static constexpr std::size_t kFarFiles = 8;

  GroupCommit(OutcomeQueue& outcomes, WorkerPool& pool);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;
  ~GroupCommit();

  /// Begins to replace `file` by `content`, kept as `backup`; its outcome
  /// goes to the queue.
  void Replace(std::unique_ptr<PosixLoadedFile>& file, NewContent& content,
               const std::string& backup);

  /// Returns true if the volume `device`, which holds `directory`, is a
  /// local disk, which takes groups; false for the others, which take many
  /// files at once.
  bool IsLocalDisk(dev_t device, const std::string& directory);

  /// Begins to copy the regular file `source` to `target` if no entry has
  /// that name. Returns false if it is known at once that none is made.
  bool Copy(const std::string& source, const std::string& target);

  /// Returns once every file added has been put in place, or not.
  void Finish();

 private:
  // Hands the open group on without waiting for more files.
  void Submit();
  struct NewCopy {
    std::unique_ptr<TemporaryFile> file;
    std::string target;
    int flushError = 0;
  };
  struct Group {
    std::vector<std::unique_ptr<Replacement>> replacements;
    std::vector<NewCopy> copies;
    std::size_t bytes = 0;
    bool far = false;  // on a volume that is no local disk
  };
  enum class Flushing { kFileSystem, kTogether, kEach };
  void ReplaceFar(std::unique_ptr<PosixLoadedFile>& file, NewContent& content,
                  const std::string& backup, const std::string& directory, std::size_t size);
  void CopyFar(const std::string& source, const std::string& target, const std::string& directory,
               std::size_t size);
  bool Prepare(Replacement& r, std::span<const std::string_view> pieces);
  void Added(std::size_t size);
  void Work();
  Flushing FlushGroup(Group& group, const std::vector<std::string>& directories);
  void Commit(Group& group);
  // Returns false once a backup on `device` could not be linked, or its link
  // not shown to be the same file: the others are copied at once.
  bool LinksProvable(dev_t device);
  void NoteUnprovenLinks(dev_t device);
  // Commits `group`; a want of memory leaves its files as they were.
  void CommitSafely(Group& group) noexcept;

  OutcomeQueue& outcomes_;
  std::size_t groupFiles_;                   // at most kGroupFiles, within the limit on open files
  Group open_;                               // the main thread's
  std::atomic<std::uint64_t> unwritten_{0};  // bytes of the files not yet in place
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Group> waiting_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::set<dev_t> unprovenLinks_;
  std::map<dev_t, bool> localDisks_;  // of the volumes seen since Finish
  bool farCounted_ = false;           // the pool's limit counted, on the first far volume
  WorkFolders workFolders_;
  WorkerPool& pool_;
};

// A converted file written beside its project, to be put in its place with
// the others of its group.
struct GroupCommit::Replacement {
  Replacement(PosixLoadedFile& file, const std::string& backup, const std::string& folder)
      : path(file.native),
        backup(backup),
        folder(folder),
        read(file.version()),
        converted(folder, file.status.st_mode & 0777) {}
  // Notes the first step that failed, with errno's words if `error`.
  bool Fail(Step step, bool error = true) {
    if (outcome.done()) outcome = {step, error ? ReasonOf(errno) : u""};
    return false;
  }
  template <typename OnDisk>
  bool MakeBackup(const OnDisk& originalOnDisk, bool tryLink);

  std::string path, backup;
  std::string folder;  // of the temporary files
  FileVersion read;
  std::size_t slot = 0;
  struct stat status {};
  FileDescriptor original;
  TemporaryFile converted;
  int convertedError = 0, originalError = 0;  // of the flushes all at once
  bool done = false;
  bool linkUnproven = false;  // no link was made, or none shown to be the file
  Outcome outcome;
};

/// Returns the signal by which the user asked the run to stop, or 0.
int StopSignal();

/// Returns the console of the process, from the arguments of main.
std::unique_ptr<Console> CreatePosixConsole(int argc, char** argv);

}  // namespace lstconvert
