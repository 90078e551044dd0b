// The console of the POSIX platform.
#pragma once

#include <atomic>

#include "platform/console.h"
#include "platform/posix_files.h"

namespace lstconvert {

class PosixConsole final : public Console {
 public:
  PosixConsole(int argc, char** argv);
  bool Startup() override;
  std::vector<std::u16string> Arguments() override { return arguments_; }
  void WriteOutput(std::u16string_view text) override { Write(STDOUT_FILENO, text); }
  void WriteError(std::u16string_view text) override { Write(STDERR_FILENO, text); }
  void WriteErrorLines(std::u16string_view text) override {
    Write(STDERR_FILENO, PrefixedLines(caption_, text));
  }
  bool TellOutputFailures() override;
  bool MessagesWaitForUser() override;
  void ShowMessage(const std::u16string& text) override;
  // A terminal window outlives the program.
  void ShowOnOwnConsole(const std::u16string&) override {}
  void HoldOwnConsole() override {}
  bool Interrupted() override;
  [[noreturn]] void ExitInterrupted() override;

 private:
  // Writes `text` as UTF-8. A pipe that its reader closed stops the run as
  // SIGPIPE does; another failure is kept for the end of the run, and
  // nothing more is written to that stream.
  void Write(int fd, std::u16string_view text);

  std::u16string caption_;
  std::vector<std::u16string> arguments_;
  std::atomic<int> failures_[2] = {0, 0};  // of standard output and error
};

}  // namespace lstconvert
