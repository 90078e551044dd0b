/*
 * Turns the argument list into a Request and answers the requests that need no run. ReadArguments
 * sorts each argument into a path, a known option's flag or an unknown option. AnswerArguments
 * writes the usage text, the version and notice, or the unknown options with the usage line, and
 * then picks the exit status. TellError is the one way a problem is told, here and in the batch
 * run: always on standard error, and outside a dry run also through ShowOnOwnConsole.
 */
#include "app/arguments.h"

#include <algorithm>
#include <iterator>

namespace lstconvert {
namespace {

constexpr std::u16string_view kVersionText = u"lstconvert " LSTCONVERT_VERSION u"\n";

constexpr std::u16string_view kNoticeText =
    u"Copyright (c) 2026 The lstconvert authors\n"
    u"MIT License: free to use, copy, change and pass on, without any warranty.\n"
    u"The full text is in LICENSE, in every download.\n";

constexpr std::u16string_view kUsageText =
    u"\n"
    u"Binds the report projects (*.lst) in each folder PATH, and each project\n"
    u"file PATH, to the data table Partlist and qualifies the field names of\n"
    u"their filters and sums with \"Partlist.\"; without a PATH, the projects of\n"
    u"the current directory. The original of each converted project is kept as\n"
    u"<name>.lst.bak.\n"
    u"\n"
    u"  -v, --verbose    after each project, a line on what became of it and why\n"
    u"  -q, --quiet      no message about a project that is not converted\n"
    u"  -n, --dry-run    change nothing; a line on what a run would do to each\n"
    u"                   project\n"
    u"  --diff           -n, and each change a run would make, as a diff\n"
    u"  -r, --recursive  the folders below each folder PATH too\n"
    u"  --undo           put each project's original back from <name>.lst.bak,\n"
    u"                   where the project is still as it was converted\n"
    u"  --               what follows is a path, even if it starts with -\n"
    u"  -h, --help       this text\n"
    u"  --version        the version and the licence\n"
    u"\n"
    u"Output to a file or a pipe is UTF-8. Exit status: 0 when nothing failed,\n"
    u"3 when a project was left as it was, a folder could not be listed or\n"
    u"output failed, 2 for a path or option it cannot use (nothing touched).\n"
    u"The manual: man lstconvert, or lstconvert.html beside lstconvert.exe.\n"
    u"\n";

}  // namespace

Request ReadArguments(const std::vector<std::u16string>& arguments) {
  // Each entry pairs a long and a short spelling with a pointer to the Request flag it sets. An
  // empty letter never matches, because every looked-up argument has at least one character, so
  // such options have only their long form.
  struct Option {
    std::u16string_view name, letter;
    bool Request::*flag;
  };
  static constexpr Option kOptions[] = {
      {u"--help", u"-h", &Request::help},     {u"/?", u"-?", &Request::help},
      {u"--version", u"", &Request::version}, {u"--verbose", u"-v", &Request::verbose},
      {u"--quiet", u"-q", &Request::quiet},   {u"--dry-run", u"-n", &Request::dryRun},
      {u"--diff", u"", &Request::diff},       {u"--recursive", u"-r", &Request::recursive},
      {u"--undo", u"", &Request::undo},
  };
  Request request;
  // The first "--" clears this flag. After it, every argument is a path, even "-x" or a second
  // "--".
  bool options = true;
  for (const std::u16string& argument : arguments) {
    if (options && argument == u"--") {
      options = false;
      continue;
    }
    // An argument is a path once options have ended, or when it neither starts with '-' nor is
    // "/?". A lone "-" is therefore looked up as an option and lands in unknownOptions.
    if (!options || (!argument.starts_with(u'-') && argument != u"/?")) {
      request.paths.push_back(argument);
      continue;
    }
    // Short options given together ("-rv") are taken one by one.
    const bool combined = argument.size() > 2 && argument[1] != u'-' &&
                          argument.find_first_not_of(u"vqnrh?", 1) == std::u16string::npos;
    // For example, "-rv" is combined, so i runs over 1 and 2 and gives "-r" and then "-v". "-rx"
    // holds a letter outside the set, so it is looked up whole and kept as one unknown option
    // "-rx". "--verbose" has '-' at index 1, so the loop runs once with the whole argument.
    for (std::size_t i = 1; i < (combined ? argument.size() : 2); ++i) {
      const std::u16string given = combined ? std::u16string{u'-', argument[i]} : argument;
      const auto option = std::find_if(std::begin(kOptions), std::end(kOptions), [&](auto& o) {
        return given == o.name || given == o.letter;
      });
      if (option == std::end(kOptions)) {
        request.unknownOptions.push_back(given);
      } else {
        // The flag is set through the member pointer; giving an option twice just sets it again.
        request.*(option->flag) = true;
      }
    }
  }
  // --diff implies a dry run, so every check of dryRun alone also keeps a --diff run from writing.
  request.dryRun = request.dryRun || request.diff;
  return request;
}

// Help is tested before version, and both before unknown options, so "-h --bogus" prints only the
// usage text and returns 0 or 3.
int AnswerArguments(Console& console, const Request& request) {
  if (request.help) {
    console.WriteOutput(std::u16string(kUsageLine) + std::u16string(kUsageText) +
                        std::u16string(kVersionText));
  } else if (request.version) {
    console.WriteOutput(std::u16string(kVersionText) + std::u16string(kNoticeText));
  } else {
    std::u16string named;
    for (const std::u16string& option : request.unknownOptions) {
      named += u"unknown option '" + option + u"'\n";
    }
    TellError(console, request, named);
    console.WriteError(kUsageLine);
  }
  console.HoldOwnConsole();
  // Unknown options give 2 even when output also failed; only help and version look at output
  // failures.
  if (!request.help && !request.version) return 2;
  return console.TellOutputFailures() ? 3 : 0;
}

void TellError(Console& console, const Request& request, const std::u16string& text) {
  console.WriteErrorLines(text);
  // A dry run only reports, so its errors go to standard error alone.
  if (!request.dryRun) console.ShowOnOwnConsole(text);
}

}  // namespace lstconvert
