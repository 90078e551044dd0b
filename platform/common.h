// What both platforms share: the names of the program's temporary files,
// its caption, how large a file may be read, and the console's streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace lstconvert {

/// The start of the names of the program's temporary files: hidden, and
/// never a project's name.
inline constexpr std::u16string_view kTemporaryPrefix = u".lstconvert-";

/// Returns the program's name: the base name of the path it was started
/// by, without its extension.
std::u16string CaptionOf(std::u16string_view startedBy);

/// Returns true if a file of `size` bytes may be read into memory, of which
/// `available()` is left: its converted text must fit beside it. Only a
/// large file asks how much is left.
bool FitsInMemory(std::uint64_t size, std::uint64_t (*available)());

/// A console that writes standard output and error through WriteStream, and
/// keeps the first failure of each to tell at the end of the run.
class StreamConsole : public Console {
 public:
  void WriteOutput(std::u16string_view text) override { Write(1, text); }
  void WriteError(std::u16string_view text) override { Write(2, text); }
  void WriteErrorLines(std::u16string_view text) override;
  bool TellOutputFailures() override;

 protected:
  explicit StreamConsole(std::u16string caption) : caption_(std::move(caption)) {}
  /// Writes `text` to standard output (1) or error (2). Returns false if it
  /// failed, with why in `reason`; none if a reader closed the pipe.
  virtual bool WriteStream(int stream, std::u16string_view text, std::u16string& reason) = 0;
  std::u16string caption_;

 private:
  // A failed stream gets nothing more.
  void Write(int stream, std::u16string_view text);
  bool failed_[2] = {false, false};
  std::u16string reasons_[2];
};

}  // namespace lstconvert
