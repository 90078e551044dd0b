// The console on Windows: a box for each message if standard input is a
// console, UTF-8 with CR LF to a file or a pipe, and Ctrl+C.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_files.h"
#include "rewrite/encodings.h"

namespace lstconvert {
namespace {

std::u16string ModuleFileName(HMODULE module) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return {};
    if (size < buffer.size()) return FromWide(buffer.data(), size);
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// The arguments after the program's name, as CommandLineToArgvW splits the
// command line. It takes a backslash before a closing quote for an escaped
// quote, so a quoted folder with a trailing backslash ("C:\Reports\" or
// "C:\") arrives with a quote at its end: that is the backslash.
std::vector<std::u16string> CommandLineArguments() {
  std::vector<std::u16string> arguments;
  int count = 0;
  wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (split == nullptr) return arguments;
  for (int i = 1; i < count; ++i) {
    std::u16string argument = FromWide(split[i], wcslen(split[i]));
    if (argument.size() > 1 && argument.back() == u'"') argument.back() = u'\\';
    arguments.push_back(std::move(argument));
  }
  LocalFree(split);
  return arguments;
}

// Returns true if standard input is a console, where someone can answer.
bool InputIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// Whether the console window is the program's own, and closes when it ends:
// standard input is the console, and no other process, such as a command
// prompt, is attached to it.
bool IsOwnConsole() {
  DWORD processes[2];
  return InputIsConsole() && GetConsoleProcessList(processes, 2) == 1;
}

// How long a closed console window waits for the process to end itself; the
// system ends it after 5 s.
constexpr DWORD kClosingMilliseconds = 4500;

// Set once the user has asked the run to stop; read by the main thread.
std::atomic<bool> interrupted{false};

// Ctrl+C and Ctrl+Break only stop the run from taking new projects. A closed
// console window, a log-off or a shutdown ends the process once this handler
// returns: it gives the main thread the time to end the replacement at hand
// and then the process itself.
BOOL WINAPI OnConsoleControl(DWORD event) {
  interrupted = true;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(kClosingMilliseconds);
  return TRUE;
}

// Set once a reader closed the pipe of standard output or error: the run
// stops as on Ctrl+C, and ends with status 3.
std::atomic<bool> pipeClosed{false};

bool IsClosedPipe(DWORD error) {
  return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

// Writes `text` to the standard handle `which`: to a console as wide
// characters, to a file or a pipe as UTF-8 with CR LF line ends. Returns
// ERROR_SUCCESS or why it failed.
DWORD WriteStandardText(DWORD which, std::u16string_view text) {
  const HANDLE output = GetStdHandle(which);
  DWORD mode = 0, written = 0;
  if (output == INVALID_HANDLE_VALUE || output == nullptr) return ERROR_INVALID_HANDLE;
  if (GetConsoleMode(output, &mode)) {
    return WriteConsoleW(output, reinterpret_cast<const wchar_t*>(text.data()),
                         static_cast<DWORD>(text.size()), &written, nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
  }
  std::u16string lines;
  for (const char16_t unit : text) {
    if (unit == u'\n') lines.push_back(u'\r');
    lines.push_back(unit);
  }
  const std::string bytes = EncodeUtf8(lines);
  const std::string_view piece = bytes;
  if (WriteAll(output, {&piece, 1})) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : error;
}

class Win32Console final : public StreamConsole {
 public:
  Win32Console() : StreamConsole(CaptionOf(ModuleFileName(GetModuleHandleW(nullptr)))) {}

  bool Startup() override {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    return !caption_.empty();
  }

  std::vector<std::u16string> Arguments() override { return CommandLineArguments(); }

  bool MessagesWaitForUser() override { return InputIsConsole(); }

  void ShowMessage(const std::u16string& text) override {
    MessageBoxW(nullptr, Wide(text), Wide(caption_), MB_OK | MB_ICONEXCLAMATION);
  }

  void ShowOnOwnConsole(const std::u16string& text) override {
    if (IsOwnConsole()) ShowMessage(text);
  }

  // Only a console can be answered with Enter: redirected input is not
  // waited for.
  void HoldOwnConsole() override {
    if (!IsOwnConsole()) return;
    WriteError(u"Press Enter to close this window.\n");
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
      if (std::string_view(buffer, got).find_first_of("\r\n") != std::string_view::npos) return;
    }
  }

  bool Interrupted() override { return interrupted; }

  [[noreturn]] void ExitInterrupted() override {
    ExitProcess(pipeClosed ? 3 : STATUS_CONTROL_C_EXIT);
  }

 private:
  // A pipe that its reader closed stops the run; the run ends with status 3.
  bool WriteStream(int stream, std::u16string_view text, std::u16string& reason) override {
    const DWORD error = WriteStandardText(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, text);
    if (IsClosedPipe(error)) {
      pipeClosed = interrupted = true;
    } else if (error != ERROR_SUCCESS) {
      reason = ReasonOf(error);
    }
    return error == ERROR_SUCCESS;
  }
};

}  // namespace

std::unique_ptr<Console> CreateWin32Console() { return std::make_unique<Win32Console>(); }

}  // namespace lstconvert
