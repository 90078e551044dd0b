// The files of the POSIX platform, and the platform itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/platform.h"
#include "platform/posix_files.h"

namespace lstconvert {
namespace {

std::string CurrentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// Returns the absolute path of `path` with every link resolved, ending in a
// separator; empty if that cannot be found.
std::string RealFolder(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return {};
  std::string folder = real.get();
  if (folder.back() != '/') folder.push_back('/');
  return folder;
}

// Removes the temporary file or work folder at `path`, and in a folder, up
// to `depth` levels down, the temporaries it holds: nothing else.
void RemoveTemporary(const std::string& path, int depth) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return;
  if (!S_ISDIR(status.st_mode)) {
    unlink(path.c_str());
    return;
  }
  DIR* folder = depth > 0 ? opendir(path.c_str()) : nullptr;
  if (folder == nullptr) return;
  while (const dirent* entry = readdir(folder)) {
    if (PathOf(entry->d_name).starts_with(kTemporaryPrefix)) {
      RemoveTemporary(path + "/" + entry->d_name, depth - 1);
    }
  }
  closedir(folder);
  rmdir(path.c_str());
}

Outcome RestoreRegularFile(PosixLoadedFile& project, PosixLoadedFile& backup) {
  if (!FlushData(backup.file.get())) return {Step::kBackupNotOnDisk, ReasonOf(errno)};
  backup.file.Close();
  // File servers refuse to replace a file that is open.
  project.file.Close();
  if (!IsVersion(project.native, project.version())) return {Step::kChanged, u""};
  if (rename(backup.native.c_str(), project.native.c_str()) != 0) {
    return {Step::kNotPutBack, ReasonOf(errno)};
  }
  FlushDirectory(DirectoryOf(project.native));
  return {};
}

class PosixFiles final : public Files {
 public:
  explicit PosixFiles(Console& console) : console_(console) {}

  // The shell has expanded every wildcard.
  std::vector<std::u16string> ExpandWildcards(const std::u16string& path) override {
    return {path};
  }

  // The current directory is as getcwd gives it, as it always was; a folder
  // named is as realpath gives it, and a file is named in it as given.
  PathEntry LookUpPath(const std::u16string& path) override {
    PathEntry entry;
    const std::string native = NativePath(path);
    struct stat status {};
    if (stat(native.c_str(), &status) != 0) {
      entry.reason = ReasonOf(errno);
      return entry;
    }
    entry.id = VersionOf(status).id;
    if (S_ISDIR(status.st_mode)) {
      entry.kind = PathEntry::Kind::kFolder;
      std::string folder = native == "." ? CurrentDirectory() : RealFolder(native);
      if (!folder.empty() && folder.back() != '/') folder.push_back('/');
      entry.folder = PathOf(folder);
    } else if (S_ISREG(status.st_mode)) {
      entry.kind = PathEntry::Kind::kRegularFile;
      const std::size_t slash = native.rfind('/');
      entry.name = PathOf(slash == std::string::npos ? native : native.substr(slash + 1));
      entry.folder = PathOf(RealFolder(DirectoryOf(native)));
    } else {
      entry.kind = PathEntry::Kind::kOther;
    }
    if (entry.kind != PathEntry::Kind::kOther && entry.folder.empty()) {
      entry = {PathEntry::Kind::kNothing, {}, {}, {}, ReasonOf(errno)};
    }
    return entry;
  }

  DirectoryListing ListDirectory(const std::u16string& directory) override {
    DirectoryListing listing{directory, {}, {}, {}, {}};
    const int fd = OpenWithoutAccessTime(NativePath(directory), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = fd < 0 ? nullptr : fdopendir(fd);
    if (stream == nullptr) {
      listing.failure = ReasonOf(errno);
      if (fd >= 0) close(fd);
      return listing;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(stream);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      listing.names.push_back(PathOf(name));
      struct stat status {};
      unsigned type = entry->d_type;
      if (type == DT_UNKNOWN && fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        type = IFTODT(status.st_mode);
      }
      const bool temporary = listing.names.back().starts_with(kTemporaryPrefix);
      if (type == DT_DIR && !temporary) listing.folders.push_back(listing.names.back());
      if ((type == DT_REG || type == DT_DIR) && temporary) {
        listing.leftovers.push_back(listing.names.back());
      }
    }
    if (errno != 0) listing.failure = ReasonOf(errno);
    closedir(stream);
    return listing;
  }

  // A lock on the directory itself (flock), which the system releases when
  // the process ends, whatever ends it: no lock file can outlive a run.
  bool LockDirectory(const std::u16string& directory) override {
    lock_.Reset(open(NativePath(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock_.get() < 0) return false;
    if (flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    console_.WriteErrorLines(u"waiting for another run in this directory to end");
    while (flock(lock_.get(), LOCK_EX) != 0) {
      if (errno != EINTR || StopSignal() != 0) return false;
    }
    return true;
  }

  void RemoveLeftovers(const DirectoryListing& listing) override {
    for (const std::u16string& name : listing.leftovers) {
      RemoveTemporary(NativePath(listing.directory + name), 2);
    }
  }

  // Only from a volume that is no local disk: a far file server answers
  // several reads at once.
  void ReadAhead(const std::u16string& folder, const std::vector<std::u16string>& names,
                 std::span<const std::u16string_view> suffixes) override {
    readAhead_.LetGo();
    const std::string directory = NativePath(folder);
    struct stat status {};
    if (!names.empty() && stat(directory.c_str(), &status) == 0 &&
        !commit_.IsLocalDisk(status.st_dev, directory)) {
      readAhead_.Begin(folder, names, suffixes);
    }
  }

  std::unique_ptr<LoadedFile> Load(const std::u16string& path, ReadFailure& failure) override {
    std::unique_ptr<LoadedFile> file;
    if (readAhead_.Take(path, file, failure)) return file;
    return WithDescriptors([&] { return ReadRegularFile(path, buffers_, failure); });
  }

  void Replace(std::unique_ptr<LoadedFile> loaded, NewContent content,
               const std::u16string& backup) override {
    std::unique_ptr<PosixLoadedFile> file(static_cast<PosixLoadedFile*>(loaded.release()));
    commit_.Replace(file, content, NativePath(backup));
  }

  void CopyIfAbsent(const std::u16string& path, const std::u16string& backup) override {
    WithDescriptors([&] { return commit_.Copy(NativePath(path), NativePath(backup)); });
  }

  Outcome Restore(std::unique_ptr<LoadedFile> project,
                  std::unique_ptr<LoadedFile> backup) override {
    return RestoreRegularFile(static_cast<PosixLoadedFile&>(*project),
                              static_cast<PosixLoadedFile&>(*backup));
  }

  Outcome RemoveCopy(std::unique_ptr<LoadedFile> copy, const LoadedFile& project) override {
    const std::string native = NativePath(copy->path());
    if (!IsVersion(native, copy->version()) ||
        !IsVersion(NativePath(project.path()), project.version())) {
      return {Step::kChanged, u""};
    }
    if (unlink(native.c_str()) != 0) return {Step::kCopyNotRemoved, ReasonOf(errno)};
    return {};
  }

  std::vector<Outcome> TakeOutcomes() override { return outcomes_.TakeReady(); }

  std::vector<Outcome> Finish() override {
    commit_.Finish();
    return outcomes_.TakeReady();
  }

 private:
  // Runs `operation` once more if it failed for want of file descriptors,
  // once the files in flight are put in place: a limit that other
  // descriptors leave too low for the groups costs time, never a project.
  template <typename Operation>
  auto WithDescriptors(const Operation& operation) -> decltype(operation()) {
    descriptorShortage = false;
    auto result = operation();
    if (!result && descriptorShortage) {
      commit_.Finish();
      result = operation();
    }
    return result;
  }

  Console& console_;
  BufferPool buffers_;
  OutcomeQueue outcomes_;
  WorkerPool threads_{GroupCommit::kFarFiles};
  GroupCommit commit_{outcomes_, threads_};
  lstconvert::ReadAhead readAhead_{
      threads_, [this](const std::u16string& path, ReadFailure& failure, std::uint64_t most) {
        return ReadRegularFile(path, buffers_, failure, most);
      }};
  FileDescriptor lock_;  // the folder locked last, held until the next or the process's end
};

}  // namespace

Platform CreatePlatform(int argc, char** argv) {
  Platform platform;
  platform.console = CreatePosixConsole(argc, argv);
  platform.files = std::make_unique<PosixFiles>(*platform.console);
  return platform;
}

}  // namespace lstconvert
