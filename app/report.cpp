/*
 * Keeps a report whose lines come out in the order projects were begun, whatever order they are
 * recorded in: Begin appends an entry, Record fills its line and counts its result, and
 * WriteRecorded writes and drops each leading recorded entry. Counts and LeftProjects summarise
 * the run.
 */
#include "app/report.h"

#include <string_view>

#include "rewrite/strings.h"

namespace lstconvert {
namespace {

// Indexed by Result; kNothing, the seventh value, has no words, and Record never looks them up for
// it.
constexpr std::u16string_view kResultWords[] = {u"converted", u"refused", u"left",
                                                u"restored",  u"kept",    u"removed the copy"};
constexpr std::u16string_view kDryRunWords[] = {u"would convert", u"would refuse",
                                                u"would leave",   u"would restore",
                                                u"would keep",    u"would remove the copy"};

}  // namespace

// Places are absolute: with first_ at 3 and two entries waiting, the new entry is index 2 and
// place 5.
std::size_t Report::Begin() {
  entries_.emplace_back();
  return begun() - 1;
}

void Report::AddMessage(std::size_t place, const std::u16string& message) {
  entries_[place - first_].messages += message + u"\n";
}

void Report::Record(std::size_t place, Result result, const std::u16string& path,
                    const std::u16string& why) {
  const auto index = static_cast<std::size_t>(result);
  ++counts_[index];
  std::u16string line;
  if (result != Result::kNothing) {
    line = std::u16string(request_.dryRun ? kDryRunWords[index] : kResultWords[index]) + u" " +
           path + (why.empty() ? u"" : u": " + why);
  }
  if (result == Result::kLeftAsItWas) left_.push_back(path + u": " + why);
  // A kNothing result stores an empty line, which still marks the entry recorded so it is dropped
  // without output.
  entries_[place - first_].line = std::move(line);
  WriteRecorded();
}

void Report::WriteRecorded() {
  const bool lines = request_.verbose || request_.dryRun;
  std::size_t written = 0;
  // Stops at the first unrecorded entry: if places 1 and 2 are recorded before 0, nothing is
  // written until 0 is, then all three.
  for (; written < entries_.size() && entries_[written].line; ++written) {
    const Entry& entry = entries_[written];
    if (!entry.messages.empty()) console_.WriteErrorLines(entry.messages);
    if (lines && !entry.line->empty()) console_.WriteOutput(*entry.line + u"\n");
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(written));
  first_ += written;
}

std::u16string Report::Counts() const {
  const Result shown[2][3] = {{Result::kConverted, Result::kRefused, Result::kLeftAsItWas},
                              {Result::kRestored, Result::kKept, Result::kLeftAsItWas}};
  std::u16string line;
  for (const Result result : shown[request_.undo ? 1 : 0]) {
    const auto index = static_cast<std::size_t>(result);
    const std::u16string number = NumberText(counts_[index]);
    line += (line.empty() ? u"" : u", ") +
            (request_.dryRun ? std::u16string(kDryRunWords[index]) + u" " + number
                             : number + u" " + std::u16string(kResultWords[index]));
  }
  return line;
}

std::u16string Report::LeftProjects(std::size_t most) const {
  std::u16string text;
  for (std::size_t i = 0; i < left_.size() && i < most; ++i) text += left_[i] + u"\n";
  // Example: most 2 and five left give two lines and "and 3 more".
  if (left_.size() > most) text += u"and " + NumberText(left_.size() - most) + u" more\n";
  return text;
}

}  // namespace lstconvert
