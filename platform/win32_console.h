// The console of the Windows platform.
#pragma once

#include "platform/console.h"
#include "platform/win32_files.h"

namespace lstconvert {

class Win32Console final : public Console {
 public:
  Win32Console();
  bool Startup() override;
  std::vector<std::u16string> Arguments() override;
  void WriteOutput(std::u16string_view text) override { Write(STD_OUTPUT_HANDLE, text); }
  void WriteError(std::u16string_view text) override { Write(STD_ERROR_HANDLE, text); }
  void WriteErrorLines(std::u16string_view text) override {
    Write(STD_ERROR_HANDLE, PrefixedLines(caption_, text));
  }
  bool TellOutputFailures() override;
  bool MessagesWaitForUser() override;
  void ShowMessage(const std::u16string& text) override;
  void ShowOnOwnConsole(const std::u16string& text) override;
  void HoldOwnConsole() override;
  bool Interrupted() override;
  [[noreturn]] void ExitInterrupted() override;

 private:
  // Writes `text` to standard output or error. A pipe that its reader closed
  // stops the run; another failure is kept for the end of the run, and
  // nothing more is written to that stream.
  void Write(DWORD which, std::u16string_view text);

  std::u16string caption_;
  DWORD failures_[2] = {ERROR_SUCCESS, ERROR_SUCCESS};  // of standard output and error
};

}  // namespace lstconvert
