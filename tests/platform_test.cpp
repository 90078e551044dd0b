// The file operations of the platform of this build, on real files.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "file_helpers.h"
#include "platform/in_flight.h"

namespace lstconvert {
namespace {

namespace fs = std::filesystem;
using testing::Load;
using testing::Names;
using testing::ReadAndReplace;
using testing::ReadFile;
using testing::TemporaryDirectory;
using testing::WriteFile;

class PlatformFiles : public ::testing::Test {
 protected:
  // An absolute path in UTF-16, the form that Files takes.
  std::u16string Path(const std::string& name) { return (directory_ / name).u16string(); }

  char program_[32] = "lstconvert";
  char* argv_[2] = {program_, nullptr};
  // Members initialise in declaration order, so program_ and argv_ are ready before CreatePlatform
  // reads them.
  Platform platform_ = CreatePlatform(1, argv_);
  Files& files_ = *platform_.files;
  // Declared last, so it is destroyed first: its files go while the platform still exists.
  TemporaryDirectory directory_;
};

TEST_F(PlatformFiles, ReplaceWritesTheContentAndLeavesNoOtherFile) {
  // The old content is longer than the new, so any leftover trailing bytes would show.
  WriteFile(directory_ / "p.lst", "old content that is longer");
  EXPECT_TRUE(ReadAndReplace(files_, Path("p.lst"), "new"));
  EXPECT_EQ(ReadFile(directory_ / "p.lst"), "new");
  EXPECT_EQ(ReadFile(directory_ / "p.lst.bak"), "old content that is longer");
  // No temporary file remains beside the project and its backup.
  EXPECT_EQ(Names(directory_.path()), (std::set<std::string>{"p.lst", "p.lst.bak"}));
}

// A file saved by another program since it was read stays, saved in place
// or as a new file, and so does the backup an earlier run made.
TEST_F(PlatformFiles, ReplaceLeavesAFileChangedSinceItWasReadAndItsBackup) {
  // This backup from an earlier run must survive both rounds.
  WriteFile(directory_ / "p.lst.bak", "original");
  // One round rewrites the same file; the other renames a new file over it, so the file read is no
  // longer the one there.
  for (const bool inPlace : {true, false}) {
    WriteFile(directory_ / "p.lst", "old");
    std::unique_ptr<LoadedFile> read = Load(files_, Path("p.lst"));
    WriteFile(directory_ / "q.lst", "saved meanwhile");
    if (inPlace) WriteFile(directory_ / "p.lst", "saved meanwhile");
    if (!inPlace) fs::rename(directory_ / "q.lst", directory_ / "p.lst");
    // Only the in-place round still has q.lst; in the other round, fs::remove finds nothing and
    // just returns false.
    fs::remove(directory_ / "q.lst");
    EXPECT_EQ(testing::Replace(files_, std::move(read), "new").failed, Step::kChanged);
    EXPECT_EQ(ReadFile(directory_ / "p.lst"), "saved meanwhile");
    EXPECT_EQ(ReadFile(directory_ / "p.lst.bak"), "original");
    EXPECT_EQ(Names(directory_.path()), (std::set<std::string>{"p.lst", "p.lst.bak"}));
  }
}

TEST_F(PlatformFiles, ReplaceLeavesReadOnlyMissingAndDirectoryEntriesAlone) {
  WriteFile(directory_ / "r.lst", "old");
  fs::permissions(directory_ / "r.lst",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  fs::create_directory(directory_ / "d.lst");
  // The file loads, but its replacement stops at kReadOnly and leaves no backup.
  EXPECT_EQ(testing::Replace(files_, Load(files_, Path("r.lst")), "new").failed, Step::kReadOnly);
  // Load gives null for a missing path and for a directory, so ReadAndReplace returns false
  // without replacing anything.
  EXPECT_FALSE(ReadAndReplace(files_, Path("missing.lst"), "new"));
  EXPECT_FALSE(ReadAndReplace(files_, Path("d.lst"), "new"));
  EXPECT_EQ(ReadFile(directory_ / "r.lst"), "old");
  EXPECT_EQ(Names(directory_.path()), (std::set<std::string>{"d.lst", "r.lst"}));
  fs::permissions(directory_ / "r.lst", fs::perms::owner_write, fs::perm_options::add);
}

// A copy is a file of its own, which a later save leaves alone, and it never
// replaces a backup that another program made meanwhile.
TEST_F(PlatformFiles, CopyMakesABackupOnlyWhereThereIsNone) {
  WriteFile(directory_ / "a.lst", "project");
  WriteFile(directory_ / "a.lst.bak", "an earlier backup");
  WriteFile(directory_ / "b.lst", "project b");
  WriteFile(directory_ / "c.lst", "project c");
  files_.CopyIfAbsent(Path("a.lst"), Path("a.lst.bak"));
  files_.CopyIfAbsent(Path("b.lst"), Path("b.lst.bak"));
  files_.CopyIfAbsent(Path("c.lst"), Path("c.lst.bak"));
  // Written after the copy was asked for but before Finish, and this version must win over the
  // copy.
  WriteFile(directory_ / "c.lst.bak", "made meanwhile");
  // Waits for the queued copies to end.
  files_.Finish();
  // A save after the copy must not reach the backup, so the backup cannot share the project's
  // data.
  WriteFile(directory_ / "b.lst", "saved after the copy");
  EXPECT_EQ(ReadFile(directory_ / "a.lst.bak"), "an earlier backup");
  EXPECT_EQ(ReadFile(directory_ / "b.lst.bak"), "project b");
  EXPECT_EQ(ReadFile(directory_ / "c.lst.bak"), "made meanwhile");
  EXPECT_EQ(Names(directory_.path()), (std::set<std::string>{"a.lst", "a.lst.bak", "b.lst",
                                                             "b.lst.bak", "c.lst", "c.lst.bak"}));
}

TEST_F(PlatformFiles, CopyFailsOntoADirectoryAndFromWhatIsNotAFile) {
  WriteFile(directory_ / "a.lst", "project");
  fs::create_directory(directory_ / "a.lst.bak");
  fs::create_directory(directory_ / "d.lst");
  // A directory in the backup's place stays, and neither a directory nor a missing path gets a
  // backup.
  files_.CopyIfAbsent(Path("a.lst"), Path("a.lst.bak"));
  files_.CopyIfAbsent(Path("d.lst"), Path("d.lst.bak"));
  files_.CopyIfAbsent(Path("missing.lst"), Path("missing.lst.bak"));
  files_.Finish();
  EXPECT_EQ(Load(files_, Path("d.lst")), nullptr);
  EXPECT_EQ(Load(files_, Path("missing.lst")), nullptr);
  EXPECT_TRUE(fs::is_directory(directory_ / "a.lst.bak"));
  EXPECT_EQ(Names(directory_.path()), (std::set<std::string>{"a.lst", "a.lst.bak", "d.lst"}));
}

TEST_F(PlatformFiles, ReadGivesEveryByte) {
  // 3 MiB of bytes i*7 mod 256, so a misplaced or repeated chunk shows; for example, byte 37 is
  // 259 mod 256 = 3.
  std::string bytes(3 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  WriteFile(directory_ / "big.lst", bytes);
  WriteFile(directory_ / "empty.lst", "");
  EXPECT_EQ(Load(files_, Path("big.lst"))->bytes(), bytes);
  // An empty file still loads as a non-null file with no bytes.
  EXPECT_EQ(Load(files_, Path("empty.lst"))->bytes(), "");
}

TEST_F(PlatformFiles, ListsEveryEntryWithItsFullPath) {
  WriteFile(directory_ / "a.lst", "");
  fs::create_directory(directory_ / "sub");
  const fs::path previous = fs::current_path();
  // Resolves u"." against the temporary directory. The old working directory comes back before any
  // expectation runs, so a failure cannot leave it changed.
  fs::current_path(directory_.path());
  DirectoryListing listing = files_.ListDirectory(files_.LookUpPath(u".").folder);
  fs::current_path(previous);
  // The order of the listing is not relied on.
  std::sort(listing.names.begin(), listing.names.end());
  EXPECT_EQ(listing.names, (std::vector<std::u16string>{u"a.lst", u"sub"}));
  // The directory is joined straight to the name, so it must end in a separator.
  EXPECT_EQ(fs::path(listing.directory + listing.names[0]), directory_ / "a.lst");
}

}  // namespace
}  // namespace lstconvert

namespace lstconvert {
namespace {

// Jobs that end in any order give their outcomes in the order they were
// begun, never more of them under way than the pool has room for; a large
// one runs alone on the caller. Files read ahead are taken in turn.
TEST(InFlight, OutcomesComeInOrderAndTheRoomHolds) {
  OutcomeQueue outcomes;
  WorkerPool pool(3);
  std::atomic<int> running{0}, most{0};
  const std::thread::id caller = std::this_thread::get_id();
  bool largeOnCaller = false;
  // Each job reserves its slot before it runs, which fixes its place among the outcomes whatever
  // order the jobs end in.
  for (int i = 0; i < 12; ++i) {
    const std::size_t slot = outcomes.Reserve();
    // Job 5 is one byte over kBytes; the others are 1 MiB each.
    const std::size_t size = i == 5 ? WorkerPool::kBytes + 1 : 1 << 20;
    // slot and i are copied because the loop moves on. The rest is captured by reference and
    // outlives the jobs, since WaitUntilIdle comes first.
    pool.Run(size, [&, slot, i] {
      const int now = ++running;
      // Raises most to the running count without a lock; a failed compare_exchange_weak reloads
      // seen, and the loop ends once most is at least now.
      for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
      }
      // The large job must run on the calling thread, with no other job running.
      if (i == 5) largeOnCaller = std::this_thread::get_id() == caller && now == 1;
      // Sleeps of (12 - i) % 4 * 5 ms: job 0 sleeps 0 ms and job 1 sleeps 15 ms, so later jobs
      // often end first.
      std::this_thread::sleep_for(std::chrono::milliseconds((12 - i) % 4 * 5));
      --running;
      outcomes.Set(slot, {Step::kChanged, std::u16string(1, static_cast<char16_t>(u'a' + i))});
    });
  }
  pool.WaitUntilIdle();
  std::u16string order;
  // All twelve outcomes must come back, in slot order.
  for (const Outcome& outcome : outcomes.TakeReady()) order += outcome.reason;
  EXPECT_EQ(order, u"abcdefghijkl");
  EXPECT_LE(most, 3);
  EXPECT_TRUE(largeOnCaller);

  TemporaryDirectory directory;
  WriteFile(directory / "a.lst", "a");
  WriteFile(directory / "c.lst", "c");
  struct Read : LoadedFile {
    explicit Read(std::u16string path) : LoadedFile(std::move(path), {}, false) {}
  };
  // A missing file is reported through failure with a null file; any existing path loads as an
  // empty Read.
  ReadAhead ahead(pool, [](const std::u16string& path, ReadFailure& failure, std::uint64_t) {
    if (fs::exists(path)) return std::unique_ptr<LoadedFile>(std::make_unique<Read>(path));
    failure = {ReadFailure::Kind::kMissing, {}};
    return std::unique_ptr<LoadedFile>();
  });
  constexpr std::u16string_view kAsNamed[] = {u""};
  const std::u16string folder = (directory.path() / "").u16string();
  ahead.Begin(folder, {u"a.lst", u"b.lst"}, kAsNamed);
  std::unique_ptr<LoadedFile> file;
  ReadFailure failure;
  // b.lst comes only after a.lst has been taken.
  EXPECT_FALSE(ahead.Take(folder + u"b.lst", file, failure));  // not its turn
  EXPECT_TRUE(ahead.Take(folder + u"a.lst", file, failure) && file);
  // b.lst was read ahead and is missing, so Take succeeds with a null file and the failure.
  EXPECT_TRUE(ahead.Take(folder + u"b.lst", file, failure) && !file);
  EXPECT_EQ(failure.kind, ReadFailure::Kind::kMissing);
  // c.lst exists but was not among the names begun.
  EXPECT_FALSE(ahead.Take(folder + u"c.lst", file, failure));  // not read ahead
}

}  // namespace
}  // namespace lstconvert
