// Putting converted files in place on POSIX systems, in groups that share
// their waits for the disk, each project's original kept as its backup.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/posix_files.h"

namespace lstconvert {
namespace {

// Links `path` to a new temporary name in `folder`. Returns false if no
// link can be made there.
bool LinkInto(const std::string& path, const std::string& folder, std::string& linked) {
  for (;;) {
    linked = TemporaryName(folder);
    if (link(path.c_str(), linked.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
  }
}

// How many threads flush a group's files at once: enough for a journal to
// commit their flushes together, and to keep the disk's queue full.
constexpr std::size_t kFlushThreads = 8;

// Adds the directory of `path` to `directories` unless it is there.
void AddDirectory(std::vector<std::string>& directories, const std::string& path) {
  const std::string directory = DirectoryOf(path);
  if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
    directories.push_back(directory);
  }
}

// Returns how many files a group may hold within the limit on open files:
// three groups with two descriptors for each file, and room for the run's
// others (the standard streams, the lock, a file read, a copy, a few more).
std::size_t GroupFilesWithinLimit(std::size_t most) {
  constexpr rlim_t kOthers = 16, kPerFile = 3 * 2;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  const rlim_t room = limit.rlim_cur > kOthers ? (limit.rlim_cur - kOthers) / kPerFile : 0;
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::min<rlim_t>(room, most)), 1, most);
}

// A file to be flushed with others, and the errno of its flush.
struct GroupFile {
  int fd;
  bool dataOnly;
  int error = 0;
};

// Flushes the whole file system that holds `directory`, every program's
// data on it. Returns false if that failed.
bool FlushFileSystem(const std::string& directory) {
#if defined(__linux__)
  FileDescriptor fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && syncfs(fd.get()) == 0;
#else
  (void)directory;
  return false;
#endif
}

// Returns true if the data of a file that its file system flushed reached
// the disk: a failed write is told to whoever asks of the file next.
bool WriteBackSucceeded(int fd) {
#if defined(__linux__)
  return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE) == 0;
#else
  (void)fd;
  return false;
#endif
}

// Starts writing a file's data to the disk, so that its flush waits less.
void StartWriting(int fd) {
#if defined(__linux__)
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

// Flushes `file`. Returns errno's value if that failed, otherwise 0.
int FlushNow(const GroupFile& file) {
  return (file.dataOnly ? FlushData(file.fd) : Flush(file.fd)) ? 0 : errno;
}

// Flushes `files` at once from a few threads, each waiting for its own data
// only, so that the journal commits them together; one after the other if
// no thread can be started.
void FlushTogether(std::span<GroupFile> files) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) files[i].error = FlushNow(files[i]);
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(kFlushThreads);
    while (threads.size() + 1 < std::min(kFlushThreads, files.size())) threads.emplace_back(work);
  } catch (...) {
    // As many as could be started; this thread takes part too.
  }
  work();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

// The backup is the original linked to a new name and renamed onto `backup`,
// so all its metadata stays. It is copied instead if it cannot be linked, has
// other links, the link cannot be shown to be the same file (an SFTP share
// numbers files by name), or `tryLink` is false.
template <typename OnDisk>
bool GroupCommit::Replacement::MakeBackup(const OnDisk& originalOnDisk, bool tryLink) {
  struct stat own {};
  const bool linkable = tryLink && lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode) &&
                        own.st_ino == status.st_ino && own.st_nlink == 1;
  std::string linked;
  // The original's data must be on the disk before it is its only copy.
  const bool flushed = linkable && originalOnDisk();
  const bool linkedNow = flushed && LinkInto(path, folder, linked);
  if (flushed && !linkedNow) linkUnproven = true;
  if (linkedNow) {
    // Renaming a link of a file onto another link of the same file would
    // succeed and leave both.
    struct stat same {};
    const bool seen = lstat(linked.c_str(), &same) == 0;
    const FileVersion linkedVersion = VersionOf(same), opened = VersionOf(status);
    if (seen && linkedVersion == opened && same.st_nlink == 2) {
      if (rename(linked.c_str(), backup.c_str()) == 0) return true;
      const int error = errno;
      unlink(linked.c_str());
      errno = error;
      return Fail(Step::kBackupNotMade);
    }
    unlink(linked.c_str());
    // Changed since it was opened: the version read is gone, and so is the
    // backup it would have had.
    if (!seen || linkedVersion.size != opened.size || linkedVersion.modified != opened.modified) {
      return Fail(Step::kChanged, false);
    }
    linkUnproven = true;
  }
  const std::unique_ptr<TemporaryFile> copy = CopyInto(original.get(), status, folder);
  return (copy && copy->FlushAndClose() && copy->RenameOnto(backup)) || Fail(Step::kBackupNotMade);
}

// One flush of the file system is the cheapest way to the disk for many
// files, but it waits for every program's data there: it is taken only if
// little else is unwritten. Otherwise the files of a local disk are flushed
// at once, each waiting for its own data only; those of others one after
// the other, later.
GroupCommit::Flushing GroupCommit::FlushGroup(Group& group,
                                              const std::vector<std::string>& directories) {
  if (group.far || !std::all_of(directories.begin(), directories.end(), IsLocalDiskFileSystem)) {
    return Flushing::kEach;
  }
  if (OthersHaveLittleUnwritten(unwritten_) &&
      std::all_of(directories.begin(), directories.end(), FlushFileSystem)) {
    return Flushing::kFileSystem;
  }
  std::vector<GroupFile> files;
  for (const NewCopy& copy : group.copies) files.push_back({copy.file->get(), false});
  for (const auto& r : group.replacements) {
    files.push_back({r->converted.get(), false});
    files.push_back({r->original.get(), true});
  }
  FlushTogether(files);
  auto flushed = files.begin();
  for (NewCopy& copy : group.copies) copy.flushError = (flushed++)->error;
  for (const auto& r : group.replacements) {
    r->convertedError = (flushed++)->error;
    r->originalError = (flushed++)->error;
  }
  return Flushing::kTogether;
}

namespace {

// Returns true if the file `fd`, which its group's flush took `way`, is on
// the disk: after a flush of the file system, if its write-back succeeded;
// after the flushes at once, if its own did (`error`, set in errno);
// otherwise it is flushed now (its data only if `dataOnly`).
template <typename Flushing>
bool OnDisk(int fd, Flushing way, int error, bool dataOnly) {
  if (way == Flushing::kFileSystem) return WriteBackSucceeded(fd);
  if (way == Flushing::kTogether) {
    errno = error;
    return error == 0;
  }
  return dataOnly ? FlushData(fd) : Flush(fd);
}

}  // namespace

// Every copy is given its name and every backup made, and the directory
// flushed once, so that no project is replaced before its backup lasts; then
// each project, closed and still the version read, is replaced, and the
// directory flushed once more if a project was in it.
void GroupCommit::Commit(Group& group) {
  std::vector<std::string> directories;
  for (const auto& r : group.replacements) AddDirectory(directories, r->path);
  for (const NewCopy& copy : group.copies) AddDirectory(directories, copy.target);
  const Flushing way = FlushGroup(group, directories);
  for (const NewCopy& copy : group.copies) {
    if (OnDisk(copy.file->get(), way, copy.flushError, false) && copy.file->Close()) {
      copy.file->RenameToNew(copy.target);
    }
  }
  for (const auto& r : group.replacements) {
    r->done =
        ((OnDisk(r->converted.get(), way, r->convertedError, false) && r->converted.Close()) ||
         r->Fail(Step::kNotOnDisk)) &&
        (IsVersion(r->path, r->read) || r->Fail(Step::kChanged, false)) &&
        r->MakeBackup([&] { return OnDisk(r->original.get(), way, r->originalError, true); },
                      LinksProvable(r->status.st_dev));
    if (r->linkUnproven) NoteUnprovenLinks(r->status.st_dev);
  }
  for (const std::string& directory : directories) FlushDirectory(directory);
  for (const auto& r : group.replacements) {
    // File servers refuse to replace a file that is open.
    r->original.Close();
    r->done = r->done && (IsVersion(r->path, r->read) || r->Fail(Step::kChanged, false)) &&
              (r->converted.RenameOnto(r->path) || r->Fail(Step::kNotPutInPlace));
  }
  if (!group.replacements.empty()) {
    for (const std::string& directory : directories) FlushDirectory(directory);
  }
}

bool GroupCommit::LinksProvable(dev_t device) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !unprovenLinks_.contains(device);
}

void GroupCommit::NoteUnprovenLinks(dev_t device) {
  const std::lock_guard<std::mutex> lock(mutex_);
  unprovenLinks_.insert(device);
}

void GroupCommit::CommitSafely(Group& group) noexcept {
  bool wanting = false;
  try {
    Commit(group);
  } catch (...) {
    wanting = true;
  }
  unwritten_ -= group.bytes;
  for (const auto& r : group.replacements) {
    // A want of memory left each project that was not put in place as it was.
    if (wanting && r->outcome.done() && !r->converted.renamed())
      r->outcome = {Step::kNotPutInPlace, {}};
    outcomes_.Set(r->slot, std::move(r->outcome));
  }
}

GroupCommit::GroupCommit(OutcomeQueue& outcomes, WorkerPool& pool)
    : outcomes_(outcomes), groupFiles_(GroupFilesWithinLimit(kGroupFiles)), pool_(pool) {}

GroupCommit::~GroupCommit() {
  pool_.WaitUntilIdle();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Writes the converted text to the temporary file, once the project is still
// writable and the version read, and gives it the project's metadata.
// Returns false, with the step that failed noted, otherwise.
bool GroupCommit::Prepare(Replacement& r, std::span<const std::string_view> pieces) {
  // Its status now tells whether it was written to since it was read.
  if (fstat(r.original.get(), &r.status) != 0) r.status = {};
  const bool writable = (r.status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  const bool prepared = (r.converted.created() || r.Fail(Step::kNotWritten, false)) &&
                        (VersionOf(r.status) == r.read || r.Fail(Step::kChanged, false)) &&
                        (writable || r.Fail(Step::kReadOnly, false)) &&
                        (WriteAll(r.converted.get(), pieces) || r.Fail(Step::kNotWritten));
  if (!r.converted.created()) r.outcome.reason = ReasonOf(r.converted.error());
  if (!prepared) return false;
  CopyMetadata(r.original.get(), r.status, r.converted.get());
  StartWriting(r.converted.get());
  return true;
}

void GroupCommit::Replace(std::unique_ptr<PosixLoadedFile>& file, NewContent& content,
                          const std::string& backup) {
  std::size_t size = 0;
  for (const std::string_view piece : content.pieces) size += piece.size();
  const std::string directory = DirectoryOf(file->native);
  if (!IsLocalDisk(file->status.st_dev, directory))
    return ReplaceFar(file, content, backup, directory, size);
  descriptorShortage = false;
  auto r = std::make_unique<Replacement>(*file, backup, directory);
  if (!r->converted.created() && descriptorShortage) {
    // The files in flight give their descriptors back once put in place.
    r.reset();
    Finish();
    r = std::make_unique<Replacement>(*file, backup, directory);
  }
  r->original = std::move(file->file);
  if (!Prepare(*r, content.pieces))
    return outcomes_.Set(outcomes_.Reserve(), std::move(r->outcome));
  // Once its outcome has a place, nothing may fail before the group has it.
  open_.replacements.reserve(open_.replacements.size() + 1);
  r->slot = outcomes_.Reserve();
  open_.replacements.push_back(std::move(r));
  Added(size);
}

bool GroupCommit::Copy(const std::string& source, const std::string& target) {
  struct stat status {};
  if (stat(source.c_str(), &status) != 0) return false;
  const auto size = static_cast<std::size_t>(status.st_size);
  const std::string directory = DirectoryOf(target);
  if (!IsLocalDisk(status.st_dev, directory)) {
    CopyFar(source, target, directory, size);
    return true;
  }
  std::unique_ptr<TemporaryFile> copy = CopyForNewName(source, target, directory);
  if (!copy) return false;
  StartWriting(copy->get());
  open_.copies.push_back({std::move(copy), target});
  Added(size);
  return true;
}

void GroupCommit::Added(std::size_t size) {
  open_.bytes += size;
  unwritten_ += size;
  const std::size_t files = open_.replacements.size() + open_.copies.size();
  // The thread starts with the first group, before its files take the
  // descriptors a low limit leaves. Without one (a limit on processes),
  // groups are put in place on the calling thread.
  if (files == 1 && !thread_.joinable()) thread_ = StartThread([this] { Work(); });
  if (files >= groupFiles_ || open_.bytes >= kGroupBytes) Submit();
}

void GroupCommit::Submit() {
  if (open_.replacements.empty() && open_.copies.empty()) return;
  Group group = std::exchange(open_, Group{});
  if (!thread_.joinable()) return CommitSafely(group);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return waiting_.empty(); });
  waiting_.push_back(std::move(group));
  changed_.notify_all();
}

void GroupCommit::Finish() {
  Submit();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return waiting_.empty() && !busy_; });
  lock.unlock();
  pool_.WaitUntilIdle();
  workFolders_.RemoveAll();
  // Whether a folder is on a local disk is asked again: the tests change it.
  localDisks_.clear();
}

void GroupCommit::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
    if (waiting_.empty()) return;
    Group group = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = true;
    lock.unlock();
    CommitSafely(group);
    group = Group{};
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace lstconvert
