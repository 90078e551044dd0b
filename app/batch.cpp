#include "app/batch.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "app/project.h"
#include "rewrite/strings.h"

namespace lstconvert {

bool IsProjectFileName(std::u16string_view name) {
  constexpr std::u16string_view kExtension = u".lst";
  if (name.size() < kExtension.size()) return false;
  const std::u16string_view tail = name.substr(name.size() - kExtension.size());
  return std::equal(tail.begin(), tail.end(), kExtension.begin(),
                    [](char16_t a, char16_t b) { return ToLowerCase(a) == b; });
}

bool ProjectFileNameLess(std::u16string_view a, std::u16string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const char16_t x = ToLowerCase(a[i]);
    const char16_t y = ToLowerCase(b[i]);
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

namespace {

// How many of the projects left a last box names.
constexpr std::size_t kMostProjectsShown = 20;

// A folder's path as the user writes it: without the separator at its end,
// unless it is a root such as "/" or "C:\".
std::u16string WithoutTrailingSeparator(std::u16string folder) {
  if (folder.size() > 1 && (folder.back() == u'/' || folder.back() == u'\\') &&
      folder[folder.size() - 2] != u':') {
    folder.pop_back();
  }
  return folder;
}

// "1 project" or "2 projects", and the like.
std::u16string Count(std::size_t count, std::u16string_view one, std::u16string_view more) {
  return NumberText(count) + std::u16string(count == 1 ? one : more);
}

// A folder or project file to work on, as its path was checked.
struct Target {
  PathEntry entry;
  bool folder;
};

// Returns the folder or project file that `path` names, or nothing and why.
std::optional<Target> TargetOf(Files& files, const std::u16string& path, std::u16string& problem) {
  PathEntry entry = files.LookUpPath(path);
  if (entry.kind == PathEntry::Kind::kNothing) {
    problem = entry.reason;
    return std::nullopt;
  }
  const bool folder = entry.kind == PathEntry::Kind::kFolder;
  if (folder || (entry.kind == PathEntry::Kind::kRegularFile && IsProjectFileName(entry.name))) {
    return Target{std::move(entry), folder};
  }
  problem = u"neither a folder nor a project file (*.lst)";
  return std::nullopt;
}

// Returns the targets that `paths` name, each once; or nothing, and a line
// in `problems` for each path that names neither a folder nor a project.
std::optional<std::vector<Target>> TargetsOf(Files& files, const std::vector<std::u16string>& paths,
                                             std::u16string& problems) {
  std::vector<Target> targets;
  for (const std::u16string& pattern : paths) {
    std::vector<std::u16string> expanded = files.ExpandWildcards(pattern);
    if (expanded.empty()) problems += pattern + u": nothing matches this pattern\n";
    std::sort(expanded.begin(), expanded.end(), ProjectFileNameLess);
    for (const std::u16string& path : expanded) {
      std::u16string problem;
      std::optional<Target> target = TargetOf(files, path, problem);
      if (!target) {
        problems += path + u": " + problem + u"\n";
      } else if (std::none_of(targets.begin(), targets.end(), [&](const Target& other) {
                   return other.entry.id == target->entry.id;
                 })) {
        targets.push_back(std::move(*target));
      }
    }
  }
  if (!problems.empty()) return std::nullopt;
  return targets;
}

// One run over its targets, folder by folder.
class Batch {
 public:
  Batch(Files& files, Console& console, const Request& request, const std::vector<Target>& targets)
      : files_(files),
        console_(console),
        request_(request),
        targets_(targets),
        work_(files, console, request) {}

  // Works through every target until the user interrupts the run. Returns
  // true if a folder could not be listed.
  bool WorkThroughTargets() {
    for (const Target& target : targets_) {
      if (console_.Interrupted()) {
        notBegun_ += target.folder ? 0 : 1;
      } else if (!target.folder) {
        Lock(target.entry.folder);
        work_.WorkOn(target.entry.folder + target.entry.name);
        work_.Finish();
      } else if (!request_.recursive) {
        WorkThroughFolder(target.entry.folder);
      } else {
        WorkThroughTree(target.entry.folder);
      }
    }
    work_.Finish();
    return unlisted_;
  }

  const Report& report() const { return work_.report(); }
  std::size_t notBegun() const { return notBegun_; }

 private:
  // Waits for other runs in `folder` and keeps them out. Returns true if it
  // holds the lock; a dry run changes nothing and takes none.
  bool Lock(const std::u16string& folder) {
    return !request_.dryRun && files_.LockDirectory(folder);
  }

  // Works through the projects of `folder`, in name order, under its lock.
  // Returns its subfolders, in name order.
  std::vector<std::u16string> WorkThroughFolder(const std::u16string& folder) {
    const bool locked = Lock(folder);
    DirectoryListing listing = files_.ListDirectory(folder);
    // Another run's temporary files are its own while it lives; a killed
    // run's are spare names and incomplete copies, never a project's only copy.
    if (locked) files_.RemoveLeftovers(listing);
    if (!listing.failure.empty()) {
      TellError(console_, request_,
                WithoutTrailingSeparator(folder) + u": " + listing.failure + u"\n");
      unlisted_ = true;
    }
    // The list is taken whole before the first conversion, so a file that
    // a conversion makes anew is never met again.
    std::erase_if(listing.names,
                  [](const std::u16string& name) { return !IsProjectFileName(name); });
    std::sort(listing.names.begin(), listing.names.end(), ProjectFileNameLess);
    work_.ReadAhead(folder, listing.names);
    for (const std::u16string& name : listing.names) {
      if (console_.Interrupted()) {
        ++notBegun_;
      } else {
        work_.WorkOn(folder + name);
      }
    }
    // What was begun in the folder ends before its lock is let go.
    work_.Finish();
    std::sort(listing.folders.begin(), listing.folders.end(), ProjectFileNameLess);
    return std::move(listing.folders);
  }

  // Works through `root` and every folder below it, depth first. A folder
  // named on its own is done at its own turn. Only the subfolders still to
  // do of the folders on the way down are kept.
  void WorkThroughTree(const std::u16string& root) {
    struct Level {
      std::u16string folder;
      std::vector<std::u16string> subfolders;
      std::size_t next = 0;
    };
    std::vector<Level> levels;
    levels.push_back({root, WorkThroughFolder(root)});
    while (!levels.empty() && !console_.Interrupted()) {
      Level& level = levels.back();
      if (level.next == level.subfolders.size()) {
        levels.pop_back();
        continue;
      }
      // The separator that ends the folder's path ends its subfolders' too.
      std::u16string folder = level.folder + level.subfolders[level.next++] + level.folder.back();
      if (IsNamedOnItsOwn(folder)) continue;
      std::vector<std::u16string> subfolders = WorkThroughFolder(folder);
      levels.push_back({std::move(folder), std::move(subfolders)});
    }
  }

  bool IsNamedOnItsOwn(const std::u16string& folder) {
    if (targets_.size() < 2) return false;
    const FileId id = files_.LookUpPath(folder).id;
    return std::any_of(targets_.begin(), targets_.end(), [&](const Target& target) {
      return target.folder && target.entry.id == id;
    });
  }

  Files& files_;
  Console& console_;
  const Request& request_;
  const std::vector<Target>& targets_;
  ProjectWork work_;
  bool unlisted_ = false;
  std::size_t notBegun_ = 0;
};

}  // namespace

int RunBatch(Files& files, Console& console, const Request& request) {
  if (!console.Startup()) {
    console.WriteOutput(kStartupFailureMessage);
    return 1;
  }
  constexpr std::u16string_view kNothingConverted = u"Nothing was converted.\n";
  std::vector<Target> targets;
  bool failed = false;
  std::u16string problems;
  if (request.paths.empty()) {
    std::u16string problem;
    if (std::optional<Target> here = TargetOf(files, u".", problem)) {
      targets.push_back(*here);
    } else {
      TellError(console, request, u".: " + problem + u"\n" + std::u16string(kNothingConverted));
      failed = true;
    }
  } else if (std::optional<std::vector<Target>> named = TargetsOf(files, request.paths, problems)) {
    targets = std::move(*named);
  } else {
    TellError(console, request, problems + std::u16string(kNothingConverted));
    console.WriteError(kUsageLine);
    if (request.dryRun) console.HoldOwnConsole();
    return 2;
  }
  Batch batch(files, console, request, targets);
  failed = batch.WorkThroughTargets() || failed;
  const Report& report = batch.report();
  const std::u16string counts = report.Counts();
  if (request.verbose || request.dryRun) console.WriteOutput(counts + u"\n");
  if (console.Interrupted()) {
    console.WriteErrorLines(u"stopped; " +
                            Count(batch.notBegun(), u" project not begun", u" projects not begun"));
    console.ExitInterrupted();
  }
  // A dry run writes nothing, so no project of it is left for a failed write.
  const std::size_t left = request.dryRun ? 0 : report.left();
  if (left > 0) {
    console.WriteErrorLines(Count(left, u" project was left as it was; -v tells which and why",
                                  u" projects were left as they were; -v tells which and why"));
  }
  // A window that closes at the end would take every line with it.
  if (request.dryRun) {
    console.HoldOwnConsole();
  } else if (report.begun() == 0 && !failed) {
    std::u16string none;
    for (const Target& target : targets) {
      none += u"No projects (*.lst) in " + WithoutTrailingSeparator(target.entry.folder) + u"\n";
    }
    console.ShowOnOwnConsole(none);
  } else {
    console.ShowOnOwnConsole(counts + u"\n" +
                             (left == 0 ? u""
                                        : u"\nLeft as they were, for a failed file operation:\n" +
                                              report.LeftProjects(kMostProjectsShown)));
  }
  return console.TellOutputFailures() || failed || left > 0 ? 3 : 0;
}

}  // namespace lstconvert
