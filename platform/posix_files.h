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
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/common.h"
#include "platform/console.h"
#include "platform/files.h"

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

/// Opens the regular file at `path` for reading; its status goes to
/// `status`. A FIFO or device is never opened, so it never blocks the run.
int OpenRegularFile(const std::string& path, struct stat& status);

/// Set when an open failed for want of descriptors (EMFILE, ENFILE): the
/// same open may succeed once the files in flight are put in place.
extern std::atomic<bool> descriptorShortage;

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

/// A new file beside a target, under a unique name, readable by its owner
/// only; removed again unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& directory);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!renamed_) unlink(path_.c_str());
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

 private:
  std::string path_;
  FileDescriptor file_;
  int error_;
  bool renamed_ = false;
};

/// Returns a copy of the open file `from`, content and metadata, beside
/// `target`: still open and not flushed. Returns nothing on failure.
std::unique_ptr<TemporaryFile> CopyBeside(int from, const struct stat& status,
                                          const std::string& target);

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

/// Reads the regular file at `path`. Returns it, or nothing and why in
/// `failure`.
std::unique_ptr<PosixLoadedFile> ReadRegularFile(const std::u16string& path, BufferPool& pool,
                                                 ReadFailure& failure);

/// The outcomes of the replacements begun, in order; a group's thread sets
/// them as they become known.
class OutcomeQueue {
 public:
  /// Adds a place for an outcome and returns its number.
  std::size_t Reserve();
  void Set(std::size_t slot, Outcome outcome);
  /// Returns the outcomes set at the front, each once.
  std::vector<Outcome> TakeReady();

 private:
  std::mutex mutex_;
  std::deque<std::optional<Outcome>> slots_;
  std::size_t first_ = 0;
};

/// Puts converted files and copies in place in groups, on a thread of its
/// own, so that the files of a group share their waits for the disk and the
/// run goes on meanwhile (see doc/design.md). Adding blocks while two
/// groups wait; on the calling thread if no thread can be started.
class GroupCommit {
 public:
  struct Replacement;
  static constexpr std::size_t kGroupFiles = 32;
  static constexpr std::size_t kGroupBytes = 32 << 20;

  explicit GroupCommit(OutcomeQueue& outcomes);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;
  ~GroupCommit();

  /// Begins to replace `file` by `pieces`, kept as `backup`; its outcome
  /// goes to the queue. Returns false, with nothing done, if no temporary
  /// file could be made for want of descriptors and `lastTry` is false.
  bool Replace(PosixLoadedFile& file, std::span<const std::string_view> pieces,
               const std::string& backup, bool lastTry);

  /// Begins to copy the regular file `source` to `target` if no entry has
  /// that name. Returns false if it is known at once that none is made.
  bool Copy(const std::string& source, const std::string& target);

  /// Hands the open group on without waiting for more files.
  void Submit();

  /// Returns once every file added has been put in place, or not.
  void Finish();

 private:
  struct NewCopy {
    std::unique_ptr<TemporaryFile> file;
    std::string target;
    int flushError = 0;
  };
  struct Group {
    std::vector<std::unique_ptr<Replacement>> replacements;
    std::vector<NewCopy> copies;
    std::size_t bytes = 0;
  };
  enum class Flushing { kFileSystem, kTogether, kEach };
  void Added(std::size_t size);
  void StartThread();
  void Work();
  Flushing FlushGroup(Group& group, const std::vector<std::string>& directories);
  void Commit(Group& group);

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
};

/// Returns the signal by which the user asked the run to stop, or 0.
int StopSignal();

/// Returns the console of the process, from the arguments of main.
std::unique_ptr<Console> CreatePosixConsole(int argc, char** argv);

}  // namespace lstconvert
