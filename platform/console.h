// What the user sees: the arguments, standard output and error, message
// boxes, and the interrupts that stop a run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lstconvert {

class Console {
 public:
  virtual ~Console() = default;

  /// Starts the program's runtime. Returns false if nothing else may run.
  virtual bool Startup() = 0;

  /// Returns the arguments after the program's name, as the user gave them.
  virtual std::vector<std::u16string> Arguments() = 0;

  /// Writes `text` to standard output.
  virtual void WriteOutput(std::u16string_view text) = 0;

  /// Writes `text` to standard error.
  virtual void WriteError(std::u16string_view text) = 0;

  /// Writes each line of `text` to standard error after the program's name.
  virtual void WriteErrorLines(std::u16string_view text) = 0;

  /// Tells on standard error each standard stream that a write failed on.
  /// Returns true if one failed; a pipe that its reader closed is not told.
  virtual bool TellOutputFailures() = 0;

  /// Returns true if a message can wait for the user: a box on Windows when
  /// standard input is a console, Enter on POSIX at a terminal.
  virtual bool MessagesWaitForUser() = 0;

  /// Shows `text` and returns once the user has dismissed it.
  virtual void ShowMessage(const std::u16string& text) = 0;

  /// Shows `text` in a box if the console window is the program's own and
  /// closes when it ends (started from Explorer). Does nothing elsewhere.
  virtual void ShowOnOwnConsole(const std::u16string& text) = 0;

  /// Waits for Enter if the console window is the program's own.
  virtual void HoldOwnConsole() = 0;

  /// Returns true once the user asked the run to stop, or a reader closed
  /// the pipe of its output: no further project is to be begun.
  virtual bool Interrupted() = 0;

  /// Ends the process as the interrupt ends it: by the signal on POSIX, with
  /// the status of Ctrl+C on Windows, or with status 3 after a closed pipe.
  [[noreturn]] virtual void ExitInterrupted() = 0;
};

}  // namespace lstconvert
