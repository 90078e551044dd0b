/*
 * Turns failed steps into report words, derives the caption, bounds file reads by memory, and
 * sends console output through WriteStream. StreamConsole stops a stream at its first failure and
 * keeps its reason for TellOutputFailures.
 */
#include "platform/common.h"

#include <algorithm>

#include "platform/files.h"

namespace lstconvert {

std::u16string_view StepText(Step step) {
  constexpr std::u16string_view kTexts[] = {
      u"",
      u"not opened again",
      u"not written",
      u"not written to the disk",
      u"read-only",
      u"changed by another program since it was read",
      u"backup not made",
      u"not put in place",
      u"backup not on the disk",
      u"not put back",
      u"copy not removed",
      u"open in another program: close it and run again",
  };
  // Indexed by the enum's value, so the table must follow Step's order: kNone gives empty text.
  return kTexts[static_cast<std::size_t>(step)];
}

std::u16string CaptionOf(std::u16string_view startedBy) {
  const std::size_t separator = startedBy.find_last_of(u"\\/");
  std::u16string_view name =
      separator == std::u16string_view::npos ? startedBy : startedBy.substr(separator + 1);
  const std::size_t dot = name.rfind(u'.');
  // dot > 0 keeps a name such as .profile whole; C:\bin\tool.exe gives tool.
  if (dot != std::u16string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::u16string(name);
}

bool FitsInMemory(std::uint64_t size, std::uint64_t (*available)()) {
  constexpr std::uint64_t kAlwaysReadSize = 64 << 20;
  // Short-circuit: available() is asked only above 64 MiB, and a 100 MiB file then needs 200 MiB
  // left.
  return size <= kAlwaysReadSize || size <= available() / 2;
}

void StreamConsole::WriteErrorLines(std::u16string_view text) {
  std::u16string lines;
  for (std::size_t at = 0; at < text.size();) {
    // npos, when no newline is left, is clamped to the end; a trailing newline adds no empty line.
    const std::size_t end = std::min(text.find(u'\n', at), text.size());
    lines += caption_ + u": " + std::u16string(text.substr(at, end - at)) + u"\n";
    at = end + 1;
  }
  Write(2, lines);
}

bool StreamConsole::TellOutputFailures() {
  for (const int stream : {1, 2}) {
    if (reasons_[stream - 1].empty()) continue;
    WriteErrorLines((stream == 1 ? u"standard output: " : u"standard error: ") +
                    reasons_[stream - 1]);
  }
  // A failure without a reason, a closed pipe, is neither told nor counted.
  return !reasons_[0].empty() || !reasons_[1].empty();
}

void StreamConsole::Write(int stream, std::u16string_view text) {
  if (!failed_[stream - 1]) failed_[stream - 1] = !WriteStream(stream, text, reasons_[stream - 1]);
}

}  // namespace lstconvert
