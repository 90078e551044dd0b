#include "app/report.h"

#include <algorithm>
#include <string_view>

namespace lstconvert {
namespace {

constexpr std::u16string_view kVerdictWords[] = {u"converted", u"refused", u"left",
                                                 u"restored",  u"kept",    u"removed the copy"};
constexpr std::u16string_view kDryRunWords[] = {u"would convert", u"would refuse",
                                                u"would leave",   u"would restore",
                                                u"would keep",    u"would remove the copy"};

std::u16string Number(std::size_t number) {
  const std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

ProjectReport::ProjectReport(Platform& platform, const Request& request)
    : platform_(platform), request_(request) {}

std::size_t ProjectReport::Begin() {
  const std::lock_guard<std::mutex> lock(mutex_);
  waiting_.emplace_back();
  return first_ + waiting_.size() - 1;
}

void ProjectReport::Tell(std::size_t place, const std::u16string& message) {
  if (request_.quiet) return;
  if (!platform_.MessagesWaitForUser()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_[place - first_].messages += message + u"\n";
    return;
  }
  // The lines of the projects before it come first, so every replacement
  // begun before the message ends first.
  platform_.Finish();
  platform_.ShowMessage(message);
}

void ProjectReport::Settle(std::size_t place, Verdict verdict, const std::u16string& path,
                           const std::u16string& why) {
  const auto index = static_cast<std::size_t>(verdict);
  std::u16string line =
      std::u16string(request_.dryRun ? kDryRunWords[index] : kVerdictWords[index]) + u" " + path;
  if (!why.empty()) line += u": " + why;
  std::unique_lock<std::mutex> lock(mutex_);
  ++counts_[index];
  if (verdict == Verdict::kLeft) left_.emplace_back(place, path + u": " + why);
  waiting_[place - first_].line = std::move(line);
  WriteSettled(lock);
}

void ProjectReport::SettleSilently(std::size_t place) {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_[place - first_].line.emplace();
  WriteSettled(lock);
}

void ProjectReport::SettleReplacement(std::size_t place, const std::u16string& path,
                                      const Outcome& outcome) {
  if (outcome.done()) return Settle(place, Verdict::kConverted, path);
  Settle(place, Verdict::kLeft, path,
         outcome.failedStep + (outcome.reason.empty() ? u"" : u": " + outcome.reason));
}

void ProjectReport::WriteSettled(std::unique_lock<std::mutex>&) {
  const bool lines = request_.verbose || request_.dryRun;
  std::u16string text;
  while (!waiting_.empty() && waiting_.front().line) {
    Entry& entry = waiting_.front();
    if (!entry.messages.empty()) {
      // A message comes after the lines of the projects before it.
      if (!text.empty()) platform_.WriteConsoleText(std::exchange(text, {}));
      platform_.WriteError(entry.messages);
    }
    if (lines && !entry.line->empty()) text += *entry.line + u"\n";
    waiting_.pop_front();
    ++first_;
  }
  if (!text.empty()) platform_.WriteConsoleText(text);
}

std::u16string ProjectReport::Counts() {
  const std::lock_guard<std::mutex> lock(mutex_);
  const Verdict shown[2][3] = {{Verdict::kConverted, Verdict::kRefused, Verdict::kLeft},
                               {Verdict::kRestored, Verdict::kKept, Verdict::kLeft}};
  std::u16string line;
  for (const Verdict verdict : shown[request_.undo ? 1 : 0]) {
    const auto index = static_cast<std::size_t>(verdict);
    const std::u16string number = Number(counts_[index]);
    line += (line.empty() ? u"" : u", ") +
            (request_.dryRun ? std::u16string(kDryRunWords[index]) + u" " + number
                             : number + u" " + std::u16string(kVerdictWords[index]));
  }
  return line;
}

std::size_t ProjectReport::begun() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return first_ + waiting_.size();
}

std::size_t ProjectReport::left() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return left_.size();
}

std::u16string ProjectReport::LeftProjects(std::size_t most) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::sort(left_.begin(), left_.end());
  std::u16string text;
  for (std::size_t i = 0; i < left_.size() && i < most; ++i) text += left_[i].second + u"\n";
  if (left_.size() > most) text += u"and " + Number(left_.size() - most) + u" more\n";
  return text;
}

}  // namespace lstconvert
