// End-to-end tests: the built program run in temporary directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "file_helpers.h"
#include "program_runner.h"
#include "test_bytes.h"

namespace lstconvert {
namespace {

namespace fs = std::filesystem;
using testing::Bound;
using testing::Eventually;
using testing::Names;
using testing::Outcome;
using testing::PermissionBits;
using testing::ReadFile;
using testing::RunProgram;
using testing::StartedProgram;
using testing::TemporaryDirectory;
using testing::Terminal;
using testing::Unsaved;
using testing::Utf16File;
using testing::VolumeHolds;
using testing::WriteFile;

TEST(Program, AProgramStillRunningEndsWithItsTest) {
  TemporaryDirectory directory;
  StartedProgram::Options options;
  options.program = "/bin/sleep";
  options.arguments = {"60"};
  pid_t pid = 0;
  {
    const StartedProgram program(directory.path(), options);
    pid = program.pid();
    ASSERT_TRUE(program.Running());
  }
  EXPECT_NE(kill(pid, 0), 0);  // neither running nor left unreaped
}

TEST(Program, AnEmptyDirectoryGivesNoOutput) {
  TemporaryDirectory directory;
  const Outcome run = RunProgram(directory.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(Names(directory.path()).empty());
}

TEST(Program, ConvertsAMixedDirectory) {
  TemporaryDirectory directory, elsewhere;
  const std::string utf16 = Utf16File(
      u"[Project]\r\n  TableID=\r\n  Source=[Table:]\u00E4\r\n  Fields=Name;Size\r\n  "
      u"Filter=SIZE>Name\r\n");
  const std::string eightBit = "[Project]\n  TableID=\n  Size=\xE4\xFF";
  WriteFile(directory / "a.lst", utf16);
  WriteFile(directory / "B.LST", eightBit);
  WriteFile(directory / "c.lst", "[Project]\r\n");
  WriteFile(directory / "d.lst", "  TableID=Partlist\r\n");
  WriteFile(directory / "e.lstx", "  TableID=\r\n");
  WriteFile(directory / "name %s %d.lst", "  TableID=Partlist\r\n");
  // The FIFO and the links only where the volume holds them.
  const bool fifo = VolumeHolds(testing::kSpecialFiles), links = VolumeHolds(testing::kLinks);
  if (fifo) {
    ASSERT_EQ(mkfifo((directory / "f.lst").c_str(), 0600), 0);
  }
  fs::create_directory(directory / "g.lst");
  if (links) {
    fs::create_symlink(directory / "nowhere", directory / "h.lst");
    WriteFile(elsewhere / "target", "  TableID=\r\n");
    fs::create_symlink(elsewhere / "target", directory / "i.lst");
  }
  WriteFile(directory / "j.lst", "");
  WriteFile(directory / "k.lst", "  TableID=\r\n");
  fs::create_directory(directory / "k.lst.bak");
  chmod((directory / "a.lst").c_str(), 0640);

  const Outcome run = RunProgram(directory.path());

  EXPECT_EQ(run.status, 3);  // k.lst left
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, Unsaved(directory / "c.lst") + Bound(directory / "d.lst") +
                         (fifo ? Unsaved(directory / "f.lst") : "") + Unsaved(directory / "g.lst") +
                         (links ? Unsaved(directory / "h.lst") : "") +
                         Unsaved(directory / "j.lst") + Bound(directory / "name %s %d.lst") +
                         "lstconvert: 1 project was left as it was; -v tells which and why\n");
  EXPECT_EQ(ReadFile(directory / "a.lst"),
            Utf16File(u"[Project]\r\n  TableID=Partlist\r\n  Source=[Table:Partlist]\u00E4\r\n"
                      u"  Fields=Name;Size\r\n  Filter=Partlist.SIZE>Partlist.Name\r\n"));
  if (VolumeHolds(testing::kPermissions)) {
    EXPECT_EQ(PermissionBits(directory / "a.lst"), 0640u);
  }
  EXPECT_EQ(ReadFile(directory / "a.lst.bak"), utf16);
  EXPECT_EQ(ReadFile(directory / "B.LST"),
            "[Project]\r\n  TableID=Partlist\r\n  Size=\xE4\xFF\r\n");
  EXPECT_EQ(ReadFile(directory / "B.LST.bak"), eightBit);
  EXPECT_EQ(ReadFile(directory / "c.lst"), "[Project]\r\n");
  EXPECT_EQ(ReadFile(directory / "e.lstx"), "  TableID=\r\n");
  if (links) {
    EXPECT_EQ(ReadFile(directory / "i.lst"), "  TableID=Partlist\r\n");
    EXPECT_FALSE(fs::is_symlink(directory / "i.lst"));
    EXPECT_EQ(ReadFile(elsewhere / "target"), "  TableID=\r\n");
  }
  EXPECT_TRUE(!fifo || fs::is_fifo(directory / "f.lst"));
  EXPECT_EQ(ReadFile(directory / "k.lst"), "  TableID=\r\n");  // no backup, no conversion
  // Nothing but the projects and their backups: no temporary file survives.
  std::set<std::string> expected = {"a.lst",  "a.lst.bak", "B.LST",          "B.LST.bak",
                                    "c.lst",  "c.lst.bak", "d.lst",          "d.lst.bak",
                                    "e.lstx", "f.lst",     "g.lst",          "h.lst",
                                    "i.lst",  "i.lst.bak", "j.lst",          "j.lst.bak",
                                    "k.lst",  "k.lst.bak", "name %s %d.lst", "name %s %d.lst.bak"};
  if (!fifo) expected.erase("f.lst");
  if (!links) {
    for (const char* name : {"h.lst", "i.lst", "i.lst.bak"}) expected.erase(name);
  }
  EXPECT_EQ(Names(directory.path()), expected);
}

TEST(Program, ASecondRunChangesNothingAndKeepsTheOriginals) {
  TemporaryDirectory directory;
  WriteFile(directory / "a.lst", "  TableID=\r\n");
  ASSERT_EQ(RunProgram(directory.path()).err, "");
  const Outcome second = RunProgram(directory.path());
  EXPECT_EQ(second.err, Bound(directory / "a.lst"));
  EXPECT_EQ(ReadFile(directory / "a.lst"), "  TableID=Partlist\r\n");
  EXPECT_EQ(ReadFile(directory / "a.lst.bak"), "  TableID=\r\n");
}

// The arguments name the folders and project files to convert, in the order
// given and each once, or ask for help or the version, which converts
// nothing; a path that names no folder or project file, or an unknown
// option (each named), converts nothing anywhere. With -v a line tells what
// became of each project and why, and a last one counts them; a project
// left as it was ends the run with status 3. The program runs in `here`,
// beside the folders `A`, `B` and `V` and the file `notes.txt`.
TEST(Program, ArgumentsNameWhatIsConverted) {
  const std::string version = "lstconvert " LSTCONVERT_VERSION "\n";
  const std::string usage =
      "Usage: lstconvert [-v] [-q] [-n] [--diff] [-r] [--undo] [--] [PATH]...\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::set<std::string> converted;  // the projects converted, under the top folder
    std::string out, err;  // with "<top>" for the top folder's path; "usage" for the text
    const char *output = nullptr, *error = nullptr;  // instead of capturing them
    bool combined = false;                           // 2>&1
  };
  const std::string unsaved =
      " must be saved in the List&Label designer. It cannot be processed!\n";
  const std::string bound =
      " has been set to work with the table Partlist in the List&Label designer. It cannot be "
      "processed!\n";
  // ro.lst is made read-only, which a volume without permission bits (NTFS,
  // exFAT) ignores: it is converted there.
  const bool readOnly = [] {
    TemporaryDirectory probe;
    WriteFile(probe / "ro", "");
    chmod((probe / "ro").c_str(), 0444);
    return (PermissionBits(probe / "ro") & 0200) == 0;
  }();
  const std::set<std::string> convertedInV =
      readOnly ? std::set<std::string>{"V/c.lst"} : std::set<std::string>{"V/c.lst", "V/ro.lst"};
  const std::string left =
      readOnly ? "lstconvert: 2 projects were left as they were; -v tells which and why\n"
               : "lstconvert: 1 project was left as it was; -v tells which and why\n";
  const Case cases[] = {
      {{}, 0, {"here/h.lst"}, "", ""},
      {{"--help"}, 0, {}, "usage", ""},
      {{"-h", "../A"}, 0, {}, "usage", ""},
      {{"-?"}, 0, {}, "usage", ""},
      {{"/?"}, 0, {}, "usage", ""},
      {{"../A", "--version"}, 0, {}, "version", ""},
      {{"-x", "../A", "--frobnicate", "-vx"},
       2,
       {},
       "",
       "lstconvert: unknown option '-x'\nlstconvert: unknown option '--frobnicate'\n"
       "lstconvert: unknown option '-vx'\n" +
           usage},
      {{"../B/w.lst", "../A", "../B/x.lst"},
       0,
       {"A/a1.lst", "B/x.lst"},
       "",
       "lstconvert: The file <top>/B/w.lst" + unsaved + "lstconvert: The file <top>/A/a0.lst" +
           unsaved},
      {{"../A/", "../B/x.lst", "../A", "../B/../B/x.lst", "."},
       0,
       {"A/a1.lst", "B/x.lst", "here/h.lst"},
       "",
       "lstconvert: The file <top>/A/a0.lst" + unsaved},
      {{"../A", "../missing", "../notes.txt", "../B/x.lst"},
       2,
       {},
       "",
       "lstconvert: ../missing: No such file or directory\nlstconvert: ../notes.txt: neither a "
       "folder nor a project file (*.lst)\nlstconvert: Nothing was converted.\n" +
           usage},
      {{"--", "-x"}, 0, {"here/-x/d.lst"}, "", ""},
      {{"--verbose", "../V"},
       3,
       convertedInV,
       "converted <top>/V/c.lst\nleft <top>/V/d.lst: backup not made: Is a directory\n"
       "refused <top>/V/g.lst: not a file\nrefused <top>/V/o.lst: bound to the table St\xC3\xBC"
       "ckliste\n"
       "refused <top>/V/p.lst: bound to Partlist already\n"
       "refused <top>/V/r.lst: not saved in the designer (no TableID= line)\n" +
           std::string(readOnly ? "left <top>/V/ro.lst: read-only\n1 converted, 4 refused, 2 left\n"
                                : "converted <top>/V/ro.lst\n2 converted, 4 refused, 1 left\n"),
       "lstconvert: The file <top>/V/g.lst" + unsaved +
           "lstconvert: The file <top>/V/o.lst has been set to work with the table St\xC3\xBC"
           "ckliste. "
           "It cannot be processed!\n" +
           "lstconvert: The file <top>/V/p.lst" + bound + "lstconvert: The file <top>/V/r.lst" +
           unsaved + left},
      // In one log, each message comes after the lines of the projects before.
      {{"-v", "../V"},
       3,
       convertedInV,
       "converted <top>/V/c.lst\nleft <top>/V/d.lst: backup not made: Is a directory\n"
       "lstconvert: The file <top>/V/g.lst" +
           unsaved + "refused <top>/V/g.lst: not a file\n",
       "",
       nullptr,
       nullptr,
       true},
      // Short options combine; -q keeps the messages back, but not the line
      // about the projects left.
      {{"-q", "../V"}, 3, convertedInV, "", left},
      {{"-rqv", "../A"},
       0,
       {"A/a1.lst"},
       "refused <top>/A/a0.lst: not saved in the designer (no TableID= line)\nconverted "
       "<top>/A/a1.lst\n1 converted, 1 refused, 0 left\n",
       ""},
      // A failed write to standard output or error is told if it can be, and
      // gives status 3; the run does all its work.
      {{"-v", "../A"},
       3,
       {"A/a1.lst"},
       "",
       "lstconvert: The file <top>/A/a0.lst" + unsaved +
           "lstconvert: standard output: No space left on device\n",
       "/dev/full"},
      {{"-v", "../A"},
       3,
       {"A/a1.lst"},
       "refused <top>/A/a0.lst: not saved in the designer (no TableID= line)\nconverted "
       "<top>/A/a1.lst\n1 converted, 1 refused, 0 left\n",
       "",
       nullptr,
       "/dev/full"},
  };
  const std::string project = "  TableID=\r\n";
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& argument : c.arguments) what += " " + argument;
    TemporaryDirectory top;
    const std::set<std::string> projects = {"here/h.lst", "here/-x/d.lst", "A/a1.lst", "B/x.lst",
                                            "B/y.lst",    "V/c.lst",       "V/d.lst",  "V/ro.lst"};
    for (const char* folder : {"here/-x", "A", "B", "V/d.lst.bak", "V/g.lst"})
      fs::create_directories(top / folder);
    for (const std::string& name : projects) WriteFile(top / name, project);
    WriteFile(top / "A/a0.lst", "unsaved\r\n");
    WriteFile(top / "B/w.lst", "unsaved\r\n");
    WriteFile(top / "V/r.lst", "unsaved\r\n");
    WriteFile(top / "V/o.lst",
              "  TableID=St\xFC"
              "ckliste\r\n");  // Windows-1252
    WriteFile(top / "V/p.lst", "  TableID=Partlist\r\n");
    WriteFile(top / "notes.txt", project);
    WriteFile(top / "here/.lstconvert-0123456789ab", "left by a killed run");
    // A far volume's work folder, with a folder of a job and its temporary.
    const fs::path work = top / "here/.lstconvert-00000000000a";
    fs::create_directories(work / ".lstconvert-00000000000b");
    WriteFile(work / ".lstconvert-00000000000b/.lstconvert-00000000000c", "left by a killed run");
    chmod((top / "V/ro.lst").c_str(), 0444);
    StartedProgram::Options options;
    options.arguments = c.arguments;
    options.output = c.output;
    options.error = c.error;
    options.errorToOutput = c.combined;
    const Outcome run = RunProgram(top / "here", options);

    const auto expand = [&](std::string text) {
      if (text == "usage") return text;
      for (std::size_t at; (at = text.find("<top>")) != std::string::npos;)
        text.replace(at, 5, top.path().string());
      return text;
    };
    EXPECT_EQ(run.status, c.status) << what;
    if (c.out == "usage") {
      EXPECT_TRUE(run.out.starts_with(usage) && run.out.ends_with(version)) << what << run.out;
    } else if (c.out == "version") {
      EXPECT_TRUE(run.out.starts_with(version)) << what << run.out;
    } else if (c.combined) {
      EXPECT_TRUE(run.out.starts_with(expand(c.out))) << what << run.out;
    } else {
      EXPECT_EQ(run.out, expand(c.out)) << what;
    }
    if (c.err == "usage") {
      EXPECT_TRUE(run.err.starts_with(usage) && run.err.ends_with(version)) << what << run.err;
    } else {
      EXPECT_EQ(run.err, expand(c.err)) << what;
    }
    for (const std::string& name : projects) {
      const bool converted = c.converted.contains(name);
      EXPECT_EQ(ReadFile(top / name), converted ? "  TableID=Partlist\r\n" : project)
          << what << name;
      const bool left = c.converted.contains("V/c.lst") && name.starts_with("V/");
      EXPECT_EQ(fs::exists(top / (name + ".bak")), converted || left || name == "V/d.lst")
          << what << name;
    }
    EXPECT_EQ(fs::exists(top / "here/.lstconvert-0123456789ab"),
              !c.converted.contains("here/h.lst"))
        << what;
    EXPECT_EQ(fs::exists(work), !c.converted.contains("here/h.lst")) << what;
  }
}

// --undo puts each original back whose project is still as it was
// converted, and only those: a project edited since keeps its work and gets a
// message (--diff shows the edit), a project that version 1.2.0 bound to
// "PartlistOrders" is kept with the reason, the copy that a refused project
// got goes, and a project without a backup stays silently. A second --undo
// has nothing to do, and a conversion after it converts again.
TEST(Program, UndoPutsBackTheOriginalsOfProjectsStillAsConverted) {
  struct Case {
    std::string name, before;
    void (*afterConversion)(const fs::path& project);
    bool restored;
    std::string line;  // of -v, after "<top>/"
  };
  const std::string project = "[Project]\r\n  TableID=\r\n  Fields=Name\r\n  Filter=Name\n";
  const Case cases[] = {
      {"converted.lst", project, nullptr, true, "restored <top>/converted.lst"},
      {"edited.lst", project,
       [](const fs::path& p) { WriteFile(p, ReadFile(p) + "  Sum1=Name\r\n"); }, false,
       "kept <top>/edited.lst: changed since it was converted"},
      {"old.lst", "  TableID=Orders\r\n",
       [](const fs::path& p) { WriteFile(p, "  TableID=PartlistOrders\r\n"); }, false,
       "kept <top>/old.lst: bound to the table PartlistOrders: made by version 1.2.0 from a "
       "project bound to Orders; its original is its .bak"},
      {"refused.lst", "[Project]\r\n", nullptr, false, "removed the copy <top>/refused.lst.bak"},
      {"same-size.lst", project,
       [](const fs::path& p) {
         std::string text = ReadFile(p);
         WriteFile(p, text.replace(text.rfind("Name"), 4, "Nama"));
       },
       false, "kept <top>/same-size.lst: changed since it was converted"},
      {"no-backup.lst", project, [](const fs::path& p) { fs::remove(p.string() + ".bak"); }, false,
       ""},
      {"unbound.lst", project,
       [](const fs::path& p) { WriteFile(p, "  TableID=\r\n  Sum1=x\r\n"); }, false, ""},
  };
  TemporaryDirectory top;
  for (const Case& c : cases) {
    WriteFile(top / c.name, c.before);
    chmod((top / c.name).c_str(), 0640);
  }
  ASSERT_EQ(RunProgram(top.path()).status, 0);
  std::map<std::string, std::string> converted;
  for (const Case& c : cases) {
    if (c.afterConversion != nullptr) c.afterConversion(top / c.name);
    converted[c.name] = ReadFile(top / c.name);
  }
  StartedProgram::Options undo, diff;
  undo.arguments = {"--undo", "-v"};
  diff.arguments = {"--undo", "--diff"};
  const std::string edited = (top / "edited.lst").string();
  EXPECT_NE(RunProgram(top.path(), diff)
                .out.find("--- " + edited + ".bak (converted)\n+++ " + edited +
                          "\n@@ -2,3 +2,4 @@\n   TableID=Partlist\n   Fields=Name\n"
                          "   Filter=Partlist.Name\n+  Sum1=Name\n"),
            std::string::npos);
  const Outcome run = RunProgram(top.path(), undo);

  EXPECT_EQ(run.status, 0);
  std::string lines, messages;
  for (const Case& c : cases) {
    const std::string path = (top / c.name).string();
    if (!c.line.empty()) {
      lines += std::string(c.line).replace(c.line.find("<top>"), 5, top.path().string()) + "\n";
    }
    if (c.line.ends_with("changed since it was converted")) {
      messages += "lstconvert: The file " + path +
                  " has been changed since it was converted. Its original stays in " + path +
                  ".bak.\n";
    }
    EXPECT_EQ(ReadFile(top / c.name), c.restored ? c.before : converted[c.name]) << c.name;
    EXPECT_EQ(fs::exists(top / (c.name + ".bak")),
              c.line.starts_with("kept") || c.name == "unbound.lst")
        << c.name;
    if (VolumeHolds(testing::kPermissions)) {
      EXPECT_EQ(PermissionBits(top / c.name), 0640u) << c.name;
    }
  }
  EXPECT_EQ(run.err, messages);
  EXPECT_EQ(run.out, lines + "1 restored, 3 kept, 0 left\n");

  const auto names = Names(top.path());
  const Outcome again = RunProgram(top.path(), undo);
  // Those kept are still kept.
  std::string kept;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("kept")) kept += line + "\n";
  }
  EXPECT_EQ(again.out, kept + "0 restored, 3 kept, 0 left\n");
  EXPECT_EQ(again.err, run.err);
  EXPECT_EQ(Names(top.path()), names);
  ASSERT_EQ(RunProgram(top.path()).status, 0);
  EXPECT_EQ(ReadFile(top / "converted.lst"), converted["converted.lst"]);
  EXPECT_EQ(ReadFile(top / "converted.lst.bak"), project);
}

// What a folder holds, entry by entry: every byte, and the mode, file
// number and times (but the last access) that any change would alter.
std::map<std::string, std::string> Entries(const fs::path& directory) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(directory)) {
    struct stat s {};
    lstat(entry.path().c_str(), &s);
    for (const long number :
         {static_cast<long>(s.st_mode), static_cast<long>(s.st_ino), s.st_mtim.tv_sec,
          s.st_mtim.tv_nsec, s.st_ctim.tv_sec, s.st_ctim.tv_nsec}) {
      entries[entry.path().filename()] += std::to_string(number) + " ";
    }
    entries[entry.path().filename()] += ReadFile(entry.path());
  }
  return entries;
}

// The lines of a dry run that tell what would become of each project, and
// its count, in the words of a run.
std::string AsRun(const std::string& preview) {
  const std::map<std::string, std::string> words = {
      {"convert", "converted"}, {"refuse", "refused"}, {"leave", "left"},
      {"restore", "restored"},  {"keep", "kept"},      {"remove", "removed"}};
  std::string lines;
  std::istringstream in(preview);
  for (std::string line; std::getline(in, line);) {
    // The count line: "would convert 5, would refuse 2, would leave 0".
    static const std::regex kCount("would (\\w+) (\\d+)");
    std::string counts;
    for (std::smatch count; std::regex_search(line, count, kCount); line = count.suffix()) {
      counts += (counts.empty() ? "" : ", ") + count[2].str() + " " + words.at(count[1]);
    }
    if (!counts.empty()) line = counts;
    const std::size_t verb = line.find(' ', 6);
    if (line.starts_with("would ")) line = words.at(line.substr(6, verb - 6)) + line.substr(verb);
    if (!line.starts_with("-") && !line.starts_with("+") && !line.starts_with(" ") &&
        !line.starts_with("@")) {
      lines += line + "\n";
    }
  }
  return lines;
}

// A dry run, with --diff and with --undo, changes nothing at all, takes no
// lock and shows no message; it tells, project for project, what the run
// then does, and its diff shows exactly the lines that run changes, in both
// encodings (8-bit text as Windows-1252, or as UTF-8 if it is UTF-8) and in
// hunks of three lines of context, in a folder whose name is not UTF-8.
TEST(Program, ADryRunChangesNothingAndTellsWhatTheRunThenDoes) {
  TemporaryDirectory directory;
  const fs::path d = directory / (VolumeHolds(testing::kAnyByteNames) ? "\xFF" : "x");
  fs::create_directory(d);
  WriteFile(d / "a.lst", "[P]\n  TableID=\n  Fields=Name\n1\n2\n3\n4\n5\n6\n  Filter=Name\n");
  WriteFile(d / "b.lst",
            Utf16File(u"  TableID=\r\n  Text=Gr\u00F6\u00DFe \U0001F600\r\n  Source=[Table:]"));
  WriteFile(d / "c.lst", "unsaved\r\n");
  WriteFile(d / "e.lst", "  TableID=Orders\r\n");
  WriteFile(d / "f.lst", "  TableID=\r\n");
  WriteFile(d / "f.lst.bak", "an earlier backup");
  WriteFile(d / "g.lst", "  TableID=\r\n  Text=\x80 \x84\x93\x96\r\n");
  WriteFile(d / "h.lst",
            "  TableID=\r\n  Text=Gr\xC3\xB6\xC3\x9F"
            "e\r\n");
  // Changes 6 and then 4 unchanged lines apart: one hunk.
  WriteFile(d / "i.lst",
            "  TableID=\r\n  Fields=N\r\n1\r\n2\r\n3\r\n4\r\n5\r\n  Filter=N\r\n"
            "6\r\n7\r\n8\r\n9\r\n  Sum1=N\r\n");
  WriteFile(d / ".lstconvert-0123456789ab", "left by a killed run");
  const bool readOnly = VolumeHolds(testing::kPermissions);
  if (readOnly) {
    WriteFile(d / "r.lst", "  TableID=\r\n");
    chmod((d / "r.lst").c_str(), 0444);
  }
  const int lock = open(d.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const std::string path = d.string() + "/";
  const auto before = Entries(d);
  StartedProgram::Options diff, verbose, undo, undoDry;
  diff.arguments = {"--diff"};
  verbose.arguments = {"-v"};
  undo.arguments = {"--undo", "-v"};
  undoDry.arguments = {"--undo", "--diff"};
  const Outcome preview = RunProgram(d, diff);
  close(lock);

  EXPECT_EQ(Entries(d), before);
  EXPECT_EQ(preview.err, "");
  EXPECT_EQ(preview.status, 0);
  EXPECT_EQ(preview.out,
            "would convert " + path + "a.lst\n--- " + path + "a.lst\n+++ " + path +
                "a.lst (converted)\n@@ -1,5 +1,5 @@\n [P]\n-  TableID=\n+  TableID=Partlist\n"
                "   Fields=Name\n 1\n 2\n@@ -7,4 +7,4 @@\n 4\n 5\n 6\n-  Filter=Name\n"
                "+  Filter=Partlist.Name\nwould convert " +
                path + "b.lst\n--- " + path + "b.lst\n+++ " + path +
                "b.lst (converted)\n@@ -1,3 +1,3 @@\n-  TableID=\n"
                "+  TableID=Partlist\n   Text=Gr\xC3\xB6\xC3\x9F"
                "e \xF0\x9F\x98\x80\n"
                "-  Source=[Table:]\n+  Source=[Table:Partlist]\nwould refuse " +
                path + "c.lst: not saved in the designer (no TableID= line)\nwould refuse " + path +
                "e.lst: bound to the table Orders\nwould convert " + path + "f.lst\n--- " + path +
                "f.lst\n+++ " + path +
                "f.lst (converted)\n@@ -1 +1 @@\n-  TableID=\n"
                "+  TableID=Partlist\nwould convert " +
                path + "g.lst\n--- " + path + "g.lst\n+++ " + path +
                "g.lst (converted)\n@@ -1,2 +1,2 @@\n-  TableID=\n+  TableID=Partlist\n"
                "   Text=\u20AC \u201E\u201C\u2013\nwould convert " +
                path + "h.lst\n--- " + path + "h.lst\n+++ " + path +
                "h.lst (converted)\n@@ -1,2 +1,2 @@\n-  TableID=\n+  TableID=Partlist\n"
                "   Text=Gr\u00F6\u00DF"
                "e\nwould convert " +
                path + "i.lst\n--- " + path + "i.lst\n+++ " + path +
                "i.lst (converted)\n@@ -1,13 +1,13 @@\n-  TableID=\n+  TableID=Partlist\n"
                "   Fields=N\n 1\n 2\n 3\n 4\n 5\n-  Filter=N\n+  Filter=Partlist.N\n 6\n 7\n"
                " 8\n 9\n-  Sum1=N\n+  Sum1=Partlist.N\n" +
                (readOnly ? "would leave " + path +
                                "r.lst: read-only\nwould convert 6, would refuse 2, would leave 1\n"
                          : "would convert 6, would refuse 2, would leave 0\n"));
  EXPECT_EQ(AsRun(preview.out), RunProgram(d, verbose).out);
  const auto converted = Entries(d);
  const Outcome undoPreview = RunProgram(d, undoDry);
  EXPECT_EQ(Entries(d), converted);
  EXPECT_EQ(undoPreview.err, "");
  EXPECT_NE(undoPreview.out.find("--- " + path + "f.lst\n+++ " + path +
                                 "f.lst (restored)\n@@ -1 +1 @@\n-  TableID=Partlist\n"
                                 "+  TableID=\n"),
            std::string::npos);
  EXPECT_EQ(AsRun(undoPreview.out), RunProgram(d, undo).out);
}

// With -r, each folder's own projects come first, then its subfolders in
// name order, letter case ignored, whatever order the file system lists them
// in, depth first; a link to a folder and the program's temporaries are not
// entered; a subfolder named on its own is done at its own turn only. -r
// --undo puts every original back.
TEST(Program, RecursiveRunsTakeEveryFolderBelow) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> order;  // the projects as they are converted
  };
  // Made in this order, which is not the name order.
  const std::vector<std::string> below = {"r/d/d.lst", "r/a.lst",   "r/B/c/c.lst", "r/B/b.lst",
                                          "r/f/f.lst", "r/E/e.lst", "r/0/0.lst"};
  const Case cases[] = {
      {{"r"},
       {"r/a.lst", "r/0/0.lst", "r/B/b.lst", "r/B/c/c.lst", "r/d/d.lst", "r/E/e.lst", "r/f/f.lst"}},
      {{"r", "r/B"},
       {"r/a.lst", "r/0/0.lst", "r/d/d.lst", "r/E/e.lst", "r/f/f.lst", "r/B/b.lst", "r/B/c/c.lst"}},
  };
  for (const Case& c : cases) {
    TemporaryDirectory top, outside;
    const std::string project = "  TableID=\r\n";
    for (const std::string& name : below) {
      fs::create_directories((top / name).parent_path());
      WriteFile(top / name, project);
    }
    fs::create_directories(top / "r/.lstconvert-0123456789ab");
    WriteFile(top / "r/.lstconvert-0123456789ab/t.lst", project);
    WriteFile(outside / "x.lst", project);
    if (VolumeHolds(testing::kLinks)) fs::create_directory_symlink(outside.path(), top / "r/link");
    StartedProgram::Options convert, undo;
    convert.arguments = {"-r", "-v"};
    undo.arguments = {"-r", "--undo", "-v"};
    for (const std::string& argument : c.arguments) {
      convert.arguments.push_back(argument);
      undo.arguments.push_back(argument);
    }

    std::string converted, restored;
    for (const std::string& name : c.order) {
      converted += "converted " + (top / name).string() + "\n";
      restored += "restored " + (top / name).string() + "\n";
    }
    EXPECT_EQ(RunProgram(top.path(), convert).out, converted + "7 converted, 0 refused, 0 left\n");
    for (const std::string& name : below) EXPECT_EQ(ReadFile(top / name), "  TableID=Partlist\r\n");
    EXPECT_EQ(ReadFile(top / "r/.lstconvert-0123456789ab/t.lst"), project);
    EXPECT_EQ(Names(outside.path()), std::set<std::string>{"x.lst"});
    EXPECT_EQ(RunProgram(top.path(), undo).out, restored + "7 restored, 0 kept, 0 left\n");
    for (const std::string& name : below) EXPECT_EQ(ReadFile(top / name), project);
  }
}

TEST(Program, TheCaptionIsTheNameItWasStartedBy) {
  TemporaryDirectory directory;
  WriteFile(directory / "a.lst", "x\r\n");
  const Outcome run = RunProgram(directory.path(),
                                 {"/some/where/convert.exe", "/dev/null", LSTCONVERT_PROGRAM, {}});
  EXPECT_EQ(run.err.substr(0, 18), "convert: The file ");
}

// Returns true if the process `pid` holds the file at `path` open.
bool HoldsOpen(pid_t pid, const fs::path& path) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::equivalent(fs::read_symlink(fd, error), path, error)) return true;
  }
  return false;
}

// A message waits for Enter only where someone can answer: when standard
// input and standard error are both terminals. With standard error in a log
// ("> log 2>&1" typed at a terminal) the run goes straight on. With several
// projects in flight (a far file server's way, picked here on any volume),
// those after a message are read while it waits but none is replaced before
// Enter, and one saved meanwhile is left as it is.
TEST(Program, OnATerminalWaitsForEnterAfterEachMessage) {
  const struct {
    bool errorToTerminal, far;
  } cases[] = {{true, false}, {false, false}, {true, true}};
  for (const auto& c : cases) {
    if (c.far && std::string_view(LSTCONVERT_FAR_VOLUME).empty()) continue;
    TemporaryDirectory directory;
    WriteFile(directory / "a.lst", "unsaved\r\n");
    WriteFile(directory / "b.lst", "  TableID=\r\n");
    WriteFile(directory / "c.lst", "  TableID=\r\n");
    WriteFile(directory / "d.lst", "  TableID=Partlist\r\n");
    Terminal terminal;
    ASSERT_TRUE(terminal.opened());
    StartedProgram::Options options{"lstconvert", terminal.name(), LSTCONVERT_PROGRAM, {}};
    options.arguments = {"-v"};
    options.error = c.errorToTerminal ? terminal.name() : nullptr;
    if (c.far) options.environment = {std::string("LD_PRELOAD=") + LSTCONVERT_FAR_VOLUME};
    StartedProgram program(directory.path(), options);
    if (!c.errorToTerminal) {
      const Outcome outcome = program.Wait();
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.err, Unsaved(directory / "a.lst") + Bound(directory / "d.lst"));
      continue;
    }

    const std::string first = Unsaved(directory / "a.lst") + "Press Enter to go on.";
    ASSERT_TRUE(Eventually([&] { return terminal.Output() == first; })) << terminal.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(program.Running());
    EXPECT_EQ(terminal.Output(), first);  // the second message waits for Enter
    // What was done before the wait is put in place while it lasts.
    EXPECT_TRUE(Eventually([&] { return ReadFile(directory / "a.lst.bak") == "unsaved\r\n"; }));
    if (c.far) {
      EXPECT_TRUE(Eventually([&] { return HoldsOpen(program.pid(), directory / "c.lst"); }));
      EXPECT_EQ(ReadFile(directory / "b.lst"), "  TableID=\r\n");
      WriteFile(directory / "c.lst", "  TableID=\r\n  Saved=meanwhile\r\n");
    }

    ASSERT_TRUE(terminal.PressEnter());
    const std::string both = first + "\n" + Bound(directory / "d.lst") + "Press Enter to go on.";
    ASSERT_TRUE(Eventually([&] { return terminal.Output() == both; })) << terminal.Output();
    ASSERT_TRUE(terminal.PressEnter());
    const Outcome outcome = program.Wait();
    EXPECT_EQ(outcome.status, c.far ? 3 : 0);
    const std::string saved = "left " + (directory / "c.lst").string() +
                              ": changed by another program since it was read\n";
    EXPECT_EQ(
        outcome.out,
        "refused " + (directory / "a.lst").string() +
            ": not saved in the designer (no TableID= line)\nconverted " +
            (directory / "b.lst").string() + "\n" +
            (c.far ? saved : "converted " + (directory / "c.lst").string() + "\n") + "refused " +
            (directory / "d.lst").string() + ": bound to Partlist already\n" +
            (c.far ? "1 converted, 2 refused, 1 left\n" : "2 converted, 2 refused, 0 left\n"));
    EXPECT_EQ(ReadFile(directory / "b.lst"), "  TableID=Partlist\r\n");
    EXPECT_EQ(ReadFile(directory / "c.lst"),
              c.far ? "  TableID=\r\n  Saved=meanwhile\r\n" : "  TableID=Partlist\r\n");
  }
}

// A stop signal while the run waits, at a message's prompt or for another
// run's lock, ends the wait and the run at once: no further project is
// begun, the run says how many were not, and the program dies of the
// signal, as a shell expects. A signal the caller ignores (nohup) stays
// ignored: the run goes on after Enter.
TEST(Program, AStopSignalEndsAWaitingRun) {
  struct Case {
    int signal;
    bool ignored, locked;
  };
  const Case cases[] = {{SIGINT, false, false},
                        {SIGTERM, false, false},
                        {SIGHUP, false, false},
                        {SIGHUP, true, false},
                        {SIGINT, false, true}};
  for (const Case& c : cases) {
    const std::string what = strsignal(c.signal) + std::string(c.ignored ? ", ignored" : "") +
                             (c.locked ? ", waiting for the lock" : "");
    TemporaryDirectory directory;
    WriteFile(directory / "a.lst", "unsaved\r\n");
    WriteFile(directory / "b.lst", "  TableID=\r\n");
    const int lock = open(directory.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(!c.locked || flock(lock, LOCK_EX) == 0);
    Terminal terminal;
    ASSERT_TRUE(terminal.opened());
    StartedProgram::Options options{"lstconvert", terminal.name(), LSTCONVERT_PROGRAM, {}};
    options.error = terminal.name();
    options.ignoredSignal = c.ignored ? c.signal : 0;
    StartedProgram program(directory.path(), options);
    const std::string waiting =
        c.locked ? "lstconvert: waiting for another run in this directory to end\n"
                 : Unsaved(directory / "a.lst") + "Press Enter to go on.";
    ASSERT_TRUE(Eventually([&] { return terminal.Output() == waiting; }))
        << what << terminal.Output();

    kill(program.pid(), c.signal);
    if (c.ignored) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(program.Running()) << what;
      ASSERT_TRUE(terminal.PressEnter());
    }
    EXPECT_TRUE(Eventually([&] { return !program.Running(); })) << what;
    const Outcome outcome = program.Wait();
    close(lock);
    EXPECT_EQ(outcome.signal, c.ignored ? 0 : c.signal) << what;
    EXPECT_EQ(outcome.status, c.ignored ? 0 : -1) << what;
    EXPECT_EQ(ReadFile(directory / "b.lst"),
              c.ignored ? "  TableID=Partlist\r\n" : "  TableID=\r\n")
        << what;
    const std::string stopped = c.locked ? "2 projects" : "1 project";
    EXPECT_TRUE(c.ignored ||
                terminal.Output().ends_with("lstconvert: stopped; " + stopped + " not begun\n"))
        << what << terminal.Output();
  }
}

}  // namespace
}  // namespace lstconvert
