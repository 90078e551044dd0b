// Reading and copying files on POSIX systems, and the steps that replacing
// them (posix_replace.cpp) shares.
#include "platform/posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "rewrite/encodings.h"

namespace lstconvert {

// Builds the identity that later checks compare: device and inode as the id, the size, and the
// modification time in nanoseconds, so tv_sec 2 and tv_nsec 5 give 2000000005; a change to any of
// them counts as another version.
FileVersion VersionOf(const struct stat& status) {
#if defined(__APPLE__)
  const struct timespec& modified = status.st_mtimespec;
#else
  const struct timespec& modified = status.st_mtim;
#endif
  return {{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)},
          static_cast<std::uint64_t>(status.st_size),
          static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec};
}

// Paths cross the system boundary as UTF-8 bytes; PathOf below turns such bytes back into UTF-16.
std::string NativePath(std::u16string_view path) { return EncodeUtf8(path); }

std::u16string PathOf(std::string_view native) { return DecodeUtf8(native); }

// Each thread has its own flag, so a shortage noted by one job's open never makes another thread's
// caller retry.
thread_local bool descriptorShortage = false;

namespace {

// Notes a failed open's want of descriptors, and returns `fd`.
int NoteShortage(int fd) {
  // EMFILE is the process's descriptor limit and ENFILE the system's; any other failure leaves the
  // flag as it was.
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) descriptorShortage = true;
  return fd;
}

// The text of either strerror_r: the GNU one returns it, the XSI one (macOS)
// fills the buffer.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* ErrorText(const char* text, const char*) { return text; }

}  // namespace

std::u16string ReasonOf(int error) {
  char buffer[256] = "";
  // Overload resolution on what strerror_r returns, an int or a char pointer, picks the ErrorText
  // that finds the text.
  return DecodeUtf8(ErrorText(strerror_r(error, buffer, sizeof buffer), buffer));
}

int OpenWithoutAccessTime(const std::string& path, int flags) {
#if defined(O_NOATIME)
  const int fd = open(path.c_str(), flags | O_NOATIME);
  // O_NOATIME fails with EPERM when the caller does not own the file; the open is then tried once
  // more without it, so such a file can still be read.
  if (fd >= 0 || errno != EPERM) return fd;
#endif
  return open(path.c_str(), flags);
}

namespace {

// Opens the regular file at `path` for reading; its status goes to
// `status`. A FIFO or device is never opened, so it never blocks the run.
int OpenRegularFile(const std::string& path, struct stat& status) {
  // When stat succeeds on an entry that is no regular file, -1 comes back with errno untouched and
  // st_mode set, which is how ReadRegularFile tells a non-file from a failed open.
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  const int fd =
      NoteShortage(OpenWithoutAccessTime(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // The entry may be swapped between stat and open, so the opened descriptor itself is checked and
  // its status replaces the one from stat.
  if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // Examples: "a" gives ".", "/a" gives "/", and "x/y/z" gives "x/y".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool Flush(int fd) {
#if defined(F_FULLFSYNC)
  // If F_FULLFSYNC is missing or fails, fsync is tried instead.
  if (fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  return fsync(fd) == 0;
}

bool FlushData(int fd) {
#if defined(F_FULLFSYNC)
  if (fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
  // fdatasync may skip metadata that reading the data back does not need, such as times.
  return fdatasync(fd) == 0;
#else
  return fsync(fd) == 0;
#endif
}

void FlushDirectory(const std::string& directory) {
  FileDescriptor fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that cannot be opened is not flushed, and nothing reports it.
  if (fd.get() >= 0) Flush(fd.get());
}

bool RenameToNewName(const std::string& from, const std::string& to) {
#if defined(__linux__)
  // RENAME_NOREPLACE fails with EEXIST when the target is there; only the errors of a system or
  // file system without the flag move on to the fallbacks below.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) return false;
#endif
  // A hard link fails with EEXIST if the target exists, so linking and then unlinking the source
  // moves it without replacing anything.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  struct stat status {};
  // Where links are refused, a plain rename runs only after lstat finds no target.
  return lstat(to.c_str(), &status) != 0 && errno == ENOENT &&
         rename(from.c_str(), to.c_str()) == 0;
}

bool IsVersion(const std::string& path, const FileVersion& read) {
  struct stat now {};
  // A file that is gone or cannot be statted is never the version read.
  return stat(path.c_str(), &now) == 0 && VersionOf(now) == read;
}

std::string TemporaryName(const std::string& directory) {
  // One generator per thread, seeded once, so threads naming temporaries at once need no lock.
  thread_local std::mt19937_64 random(std::random_device{}());
  char digits[16];
  std::snprintf(digits, sizeof digits, "%012llx",
                static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
  return directory + "/" + NativePath(kTemporaryPrefix) + digits;
}

TemporaryFile::TemporaryFile(const std::string& directory, mode_t mode) {
  do {
    path_ = TemporaryName(directory);
    // O_EXCL makes a clash with an existing name fail with EEXIST, and the loop then tries a fresh
    // name.
    file_.Reset(NoteShortage(open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode)));
  } while (file_.get() < 0 && errno == EEXIST);
  // errno is kept at once, before any later call can change it.
  error_ = file_.get() < 0 ? errno : 0;
}

namespace {

// Copies the rest of `from` to `to`: in the kernel if the system can,
// through a buffer elsewhere.
bool CopyContent(int from, int to) {
#if defined(__linux__)
  for (;;) {
    // With null offsets the kernel advances both file offsets, so the buffered copy below, if it
    // is reached, goes on from where this one stopped; each call moves at most 1 GiB, and 0 means
    // the end of the source.
    const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (copied == 0) return true;
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    // No copy call here, or not between these files (EPERM: a container's
    // system call filter): the copy goes on through a buffer.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
        errno != EPERM) {
      return false;
    }
    break;
  }
#endif
  // A 1 MiB buffer; short writes are finished by WriteAll.
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!WriteAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return false;
  }
}

}  // namespace

bool IsLocalDiskFileSystem(const std::string& directory) {
#if defined(__linux__)
  struct statfs about {};
  if (statfs(directory.c_str(), &about) != 0) return false;
  constexpr unsigned long kExt = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E;
  const auto type = static_cast<unsigned long>(about.f_type);
  return type == kExt || type == kXfs || type == kBtrfs;
#else
  (void)directory;
  // Off Linux no volume counts as a local disk.
  return false;
#endif
}

std::unique_ptr<TemporaryFile> CopyForNewName(const std::string& source, const std::string& target,
                                              const std::string& folder) {
  struct stat status {};
  // A target that exists, or whose absence cannot be confirmed, gets no copy: null is returned.
  if (lstat(target.c_str(), &status) == 0 || errno != ENOENT) return nullptr;
  FileDescriptor from(OpenRegularFile(source, status));
  if (from.get() < 0) return nullptr;
  return CopyInto(from.get(), status, folder);
}

std::unique_ptr<TemporaryFile> CopyInto(int from, const struct stat& status,
                                        const std::string& folder) {
  // Only the permission bits of the source are given to the new file; set-id and sticky bits are
  // dropped.
  auto copy = std::make_unique<TemporaryFile>(folder, status.st_mode & 0777);
  // The source is rewound so the whole file is copied even if the descriptor was read before; any
  // failure returns null.
  if (!copy->created() || lseek(from, 0, SEEK_SET) != 0 || !CopyContent(from, copy->get())) {
    return nullptr;
  }
  CopyMetadata(from, status, copy->get());
  return copy;
}

bool WriteAll(int fd, std::string_view bytes) {
  const std::string_view pieces[] = {bytes};
  return WriteAll(fd, pieces);
}

bool WriteAll(int fd, std::span<const std::string_view> pieces) {
  // At most IOV_MAX pieces a call; a call may write less than it was given.
  std::vector<iovec> vectors;
  for (const std::string_view piece : pieces) {
    vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  for (std::size_t next = 0; next < vectors.size();) {
    const std::size_t count = std::min<std::size_t>(vectors.size() - next, IOV_MAX);
    // A call interrupted by a signal before writing leaves written at -1, which matches no piece,
    // so the same pieces are tried again.
    ssize_t written = writev(fd, &vectors[next], static_cast<int>(count));
    if (written < 0 && errno != EINTR) return false;
    // Pieces written in full are skipped and a part-written one is trimmed: pieces of 3 and 5
    // bytes with 4 written leave the second as 4 bytes from its second byte.
    for (; next < vectors.size() && written >= static_cast<ssize_t>(vectors[next].iov_len);
         ++next) {
      written -= static_cast<ssize_t>(vectors[next].iov_len);
    }
    if (written > 0) {
      vectors[next].iov_base = static_cast<char*>(vectors[next].iov_base) + written;
      vectors[next].iov_len -= static_cast<std::size_t>(written);
    }
  }
  return true;
}

BufferPool::Buffer BufferPool::Lend(std::size_t size) {
  Buffer buffer;
  std::unique_lock<std::mutex> lock(mutex_);
  // The largest free buffer is taken, so the fewest lends need to grow one; the lock is let go
  // before any allocation.
  const auto largest = std::max_element(free_.begin(), free_.end(),
                                        [](auto& a, auto& b) { return a.capacity < b.capacity; });
  if (largest != free_.end()) {
    buffer = std::move(*largest);
    free_.erase(largest);
  }
  lock.unlock();
  Grow(buffer, size, 0);
  return buffer;
}

void BufferPool::Grow(Buffer& buffer, std::size_t size, std::size_t keep) {
  if (size <= buffer.capacity) return;
  // Growth is at least by half, so repeated small grows stay few: capacity 100 asked for 120
  // becomes 150.
  const std::size_t grown = std::max(size, buffer.capacity + buffer.capacity / 2);
  std::unique_ptr<char[]> larger = std::make_unique_for_overwrite<char[]>(grown);
  // The first `keep` bytes move to the larger buffer; the old one is freed with the assignment.
  if (keep > 0) std::memcpy(larger.get(), buffer.data.get(), keep);
  buffer = {std::move(larger), grown};
}

void BufferPool::TakeBack(Buffer buffer) {
  // An empty buffer is not kept, so no lend takes it as the largest.
  if (buffer.capacity == 0) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(std::move(buffer));
}

PosixLoadedFile::PosixLoadedFile(std::u16string path, std::string native, FileDescriptor file,
                                 const struct stat& status, BufferPool& pool,
                                 BufferPool::Buffer buffer, std::size_t size)
    // Read-only as a replacement sees it: no write permission bit at all.
    : LoadedFile(std::move(path), VersionOf(status),
                 (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0),
      native(std::move(native)),
      file(std::move(file)),
      status(status),
      pool_(pool),
      buffer_(std::move(buffer)) {
  // The view covers only the bytes read, not the whole capacity.
  bytes_ = std::string_view(buffer_.data.get(), size);
}

std::unique_ptr<PosixLoadedFile> ReadRegularFile(const std::u16string& path, BufferPool& pool,
                                                 ReadFailure& failure, std::uint64_t most) {
  std::string native = NativePath(path);
  struct stat status {};
  FileDescriptor file(OpenRegularFile(native, status));
  if (file.get() < 0) {
    // A status was had (st_mode is set) for an entry that is no regular file.
    const bool other = status.st_mode != 0 && !S_ISREG(status.st_mode);
    failure = other             ? ReadFailure{ReadFailure::Kind::kNotAFile, {}}
              : errno == ENOENT ? ReadFailure{ReadFailure::Kind::kMissing, ReasonOf(errno)}
                                : ReadFailure{ReadFailure::Kind::kUnreadable, ReasonOf(errno)};
    return nullptr;
  }
  // A file that, with its converted text, would not fit in the memory left is
  // not read: reading it would end the process, or slow every program down.
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > most) {
    failure = {ReadFailure::Kind::kUnreadable, {}};
    return nullptr;
  }
  // Set before the memory check so that both that check and a bad_alloc below leave the failure as
  // too large.
  failure = {ReadFailure::Kind::kTooLarge, {}};
  if (!FitsInMemory(size, AvailableMemory)) return nullptr;
  BufferPool::Buffer buffer;
  std::size_t filled = 0;
  try {
    // One more byte than the size, so that the end shows at once.
    buffer = pool.Lend(static_cast<std::size_t>(size) + 1);
    for (;;) {
      // A file that grew since its stat fills the buffer and doubles it, keeping what was read:
      // size 10 lends 11 bytes, and 11 bytes read grow it to 22.
      if (filled == buffer.capacity) BufferPool::Grow(buffer, filled * 2, filled);
      const ssize_t got = read(file.get(), buffer.data.get() + filled, buffer.capacity - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure = {errno == ENOMEM ? ReadFailure::Kind::kTooLarge : ReadFailure::Kind::kUnreadable,
                   ReasonOf(errno)};
        pool.TakeBack(std::move(buffer));
        return nullptr;
      }
      // With the extra byte, a file still of its stat size ends on this empty read without growing
      // the buffer.
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
  } catch (const std::bad_alloc&) {
    pool.TakeBack(std::move(buffer));
    return nullptr;  // more than the process may take
  }
  return std::make_unique<PosixLoadedFile>(path, std::move(native), std::move(file), status, pool,
                                           std::move(buffer), filled);
}

}  // namespace lstconvert
