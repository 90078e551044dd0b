// Putting projects in place on a volume that is no local disk: each alone,
// many at once on the pool's threads, their temporaries in work folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/posix_files.h"

namespace lstconvert {
namespace {

// Returns how many files may be under way at once on a far volume, at most
// `most`, within the descriptors left now (the caller may have taken many):
// each takes the project, its converted file, its backup's copy and its
// directory, and one is read ahead. They are counted by taking them.
std::size_t FarJobsWithinLimit(std::size_t most) {
  constexpr std::size_t kOthers = 16, kPerFile = 5;
  std::vector<FileDescriptor> taken;
  taken.reserve(kOthers + most * kPerFile);
  while (taken.size() < taken.capacity()) {
    FileDescriptor fd(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0) break;
    taken.push_back(std::move(fd));
  }
  const std::size_t room = taken.size() > kOthers ? (taken.size() - kOthers) / kPerFile : 0;
  return std::clamp<std::size_t>(room, 1, most);
}

}  // namespace

bool GroupCommit::IsLocalDisk(dev_t device, const std::string& directory) {
  const auto known = localDisks_.find(device);
  if (known != localDisks_.end()) return known->second;
  const bool local = localDisks_[device] = IsLocalDiskFileSystem(directory);
  // Counted when first needed: it takes a call for each descriptor.
  if (!local && !farCounted_) {
    pool_.LimitTo(FarJobsWithinLimit(kFarFiles));
    farCounted_ = true;
  }
  return local;
}

void GroupCommit::ReplaceFar(std::unique_ptr<PosixLoadedFile>& file, NewContent& content,
                             const std::string& backup, const std::string& directory,
                             std::size_t size) {
  // The job owns the file and its content until it ends.
  auto job = std::make_shared<std::pair<std::unique_ptr<PosixLoadedFile>, NewContent>>(
      std::move(file), std::move(content));
  const std::size_t slot = outcomes_.Reserve();
  RunJob(pool_, outcomes_, size, slot, [this, job, backup, directory, slot] {
    const std::string folder = workFolders_.Lend(directory);
    Group group;
    group.far = true;
    group.replacements.push_back(std::make_unique<Replacement>(*job->first, backup, folder));
    Replacement& r = *group.replacements.back();
    r.slot = slot;
    r.original = std::move(job->first->file);
    if (Prepare(r, job->second.pieces)) {
      job->first.reset();  // its bytes are written
      CommitSafely(group);
    } else {
      outcomes_.Set(slot, std::move(r.outcome));
    }
    workFolders_.TakeBack(directory, folder);
  });
}

void GroupCommit::CopyFar(const std::string& source, const std::string& target,
                          const std::string& directory, std::size_t size) {
  RunJob(pool_, outcomes_, size, std::nullopt, [this, source, target, directory] {
    const std::string folder = workFolders_.Lend(directory);
    Group group;
    group.far = true;
    std::unique_ptr<TemporaryFile> copy = CopyForNewName(source, target, folder);
    if (copy) group.copies.push_back({std::move(copy), target});
    CommitSafely(group);
    workFolders_.TakeBack(directory, folder);
  });
}

// Each folder is noted before it is made, so that it is removed whatever
// happens next.
std::string WorkFolders::Lend(const std::string& directory) {
  std::string folder;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto free = free_.find(directory);
    if (free != free_.end()) {
      folder = std::move(free->second);
      free_.erase(free);
      return folder;
    }
    auto made = made_.find(directory);
    if (made == made_.end()) {
      made = made_.emplace(directory, TemporaryName(directory)).first;
      if (mkdir(made->second.c_str(), 0700) != 0) made->second.clear();
    }
    if (made->second.empty()) return directory;
    // Each job has a folder of its own, so that none waits for another's names.
    inside_.push_back(TemporaryName(made->second));
    folder = inside_.back();
  }
  return mkdir(folder.c_str(), 0700) == 0 ? folder : directory;
}

void WorkFolders::TakeBack(const std::string& directory, const std::string& folder) noexcept {
  if (folder == directory) return;
  try {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.emplace(directory, folder);
  } catch (...) {
    // Not lent again; it is removed with the others.
  }
}

void WorkFolders::RemoveAll() {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& folder : inside_) rmdir(folder.c_str());
  for (const auto& [directory, work] : made_) {
    if (!work.empty()) rmdir(work.c_str());
  }
  inside_.clear();
  made_.clear();
  free_.clear();
}

}  // namespace lstconvert
