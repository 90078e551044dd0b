// What the command line asks for: the usage text, the version, or a run over
// the current directory or the folders and project files it names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"

namespace lstconvert {

// The first line of the usage text, which a bad path gets too.
inline constexpr std::u16string_view kUsageLine =
    u"Usage: lstconvert [-v] [-q] [-n] [--diff] [-r] [--undo] [--] [PATH]...\n";

struct Request {
  bool help = false, version = false;  // --help, --version
  bool verbose = false;                // -v, --verbose
  bool quiet = false;                  // -q, --quiet: no message about a refused project
  bool dryRun = false;                 // -n, --dry-run: what a run would do, and nothing else
  bool diff = false;                   // --diff: a dry run that shows each conversion's change
  bool recursive = false;              // -r, --recursive: each folder's subfolders too
  bool undo = false;                   // --undo: the originals put back
  std::vector<std::u16string> paths;   // none: the current directory
  std::vector<std::u16string> unknownOptions;
  /// Returns true if the request is answered without a run.
  bool answered() const { return help || version || !unknownOptions.empty(); }
};

// Reads the arguments after the program's name. "--help", "-h", "-?" and
// "/?" ask for the usage text and "--version" for the version, whatever else
// is given; "--" ends the options; short options combine ("-rv"); any other
// argument that starts with "-" is an unknown option; the rest are paths.
Request ReadArguments(const std::vector<std::u16string>& arguments);

/// Answers a request for the usage text or the version on standard output,
/// or names each unknown option on standard error with the usage line.
/// Returns the exit status: 0, 2 for an unknown option, 3 if output failed.
int AnswerArguments(Console& console, const Request& request);

/// Tells why the program cannot do something: on standard error and, but
/// in a dry run, in a box if the console window is the program's own.
void TellError(Console& console, const Request& request, const std::u16string& text);

}  // namespace lstconvert
