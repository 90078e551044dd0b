// The report of a run: each project's messages and its line, in the order
// the projects were begun, and a count of each result at the end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/arguments.h"
#include "platform/console.h"

namespace lstconvert {

/// What became of a project.
enum class Result { kConverted, kRefused, kLeftAsItWas, kRestored, kKept, kRemovedCopy, kNothing };

class Report {
 public:
  /// Writes lines with -v and in a dry run, which tells what a run would do.
  Report(Console& console, const Request& request) : console_(console), request_(request) {}

  /// Begins a project. Returns its place in the report.
  std::size_t Begin();

  /// Adds a message about the project at `place`, to be written to standard
  /// error before its line.
  void AddMessage(std::size_t place, const std::u16string& message);

  /// Records what became of the project at `place`, `path`, and why. Writes
  /// its line, "<result> <path>[: <why>]", once the lines before it are.
  void Record(std::size_t place, Result result, const std::u16string& path,
              const std::u16string& why = {});

  /// Returns the line that counts the results: "3 converted, 2 refused, 1
  /// left", "1 restored, 0 kept, 0 left", or in a dry run "would convert 3,
  /// would refuse 2, would leave 1".
  std::u16string Counts() const;

  /// Returns true if the project at `place` is recorded.
  bool Recorded(std::size_t place) const {
    return place < first_ || entries_[place - first_].line.has_value();
  }

  std::size_t begun() const { return first_ + entries_.size(); }
  std::size_t left() const { return left_.size(); }

  /// Returns a line "<path>: <why>" for each of the first `most` projects
  /// left as they were, then how many more there are.
  std::u16string LeftProjects(std::size_t most) const;

 private:
  struct Entry {
    std::u16string messages;
    std::optional<std::u16string> line;  // set once recorded; empty if it has none
  };
  void WriteRecorded();

  Console& console_;
  const Request& request_;
  std::vector<Entry> entries_;  // of the places from `first_` on
  std::size_t first_ = 0;
  std::size_t counts_[7] = {};        // by Result
  std::vector<std::u16string> left_;  // "<path>: <why>", in order
};

}  // namespace lstconvert
