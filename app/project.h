// The work on one project after another: each is read, planned and acted
// on, and what became of it is recorded in order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/arguments.h"
#include "app/report.h"
#include "platform/console.h"
#include "platform/files.h"

namespace lstconvert {

class ProjectWork {
 public:
  ProjectWork(Files& files, Console& console, const Request& request)
      : files_(files), console_(console), request_(request), report_(console, request) {}

  /// Converts, previews or undoes the project at `path`, as the request
  /// asks. A replacement may still be under way when it returns.
  void WorkOn(const std::u16string& path);

  /// Lets the files of the projects `names` in `folder` be read ahead, in
  /// order.
  void ReadAhead(const std::u16string& folder, const std::vector<std::u16string>& names);

  /// Waits for every replacement begun and records its outcome.
  void Finish();

  const Report& report() const { return report_; }

 private:
  void Convert(std::size_t place, const std::u16string& path);
  void Undo(std::size_t place, const std::u16string& path);
  void RecordUnread(std::size_t place, const std::u16string& path, const ReadFailure& failure);
  std::u16string WhyRefused(const LoadedFile& file, const std::u16string& refusal);
  void Tell(std::size_t place, const std::u16string& message);
  void LeaveAsItWas(const std::u16string& path);
  void RecordOutcomes(const std::vector<Outcome>& outcomes);

  struct Replacement {
    std::size_t place;
    std::u16string path;
  };

  Files& files_;
  Console& console_;
  const Request& request_;
  Report report_;
  std::vector<Replacement> underWay_;  // from `firstUnderWay_` on, in order
  std::size_t firstUnderWay_ = 0;
};

}  // namespace lstconvert
