// Holds files open for reading, as the report designer, a virus scanner or
// the search indexer does, while it runs a program:
//
//   hold_file [--console|--ctrl-c-at-box|--own-console] (PATH none|read MILLISECONDS|end)...
//             -- PROGRAM [ARGUMENT]...
//
// "none" lets no other program open the file meanwhile, "read" lets them
// read it. Each file is let go after its MILLISECONDS from the start, in the
// order given, or with "end" once the program has ended. With --console
// the program's standard input is a new console, shared with hold_file only,
// as when it is started from a command prompt; --ctrl-c-at-box does the same
// and presses Ctrl+C in it, three times, once the program shows its first
// message box. With --own-console the program gets a new
// console that it shares with no other process, as when Explorer starts it,
// and each of its message boxes is dismissed with its OK button once it has
// been shown for 2 s: under Wine, keys pressed by the tests often miss a box
// whose program has a console of its own. With a console, shared or its own,
// the program's standard input is the console and its standard output and
// error stay hold_file's. Tells on standard error when it let each file go,
// when it pressed Ctrl+C and how long the program ran, and exits with the
// program's exit status.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Returns TRUE for Ctrl+C: hold_file is not stopped by the Ctrl+C it presses.
// Ignoring Ctrl+C with a null handler would be inherited by the program.
BOOL WINAPI KeepRunning(DWORD) { return TRUE; }

// Waits for a window captioned "lstconvert", the program's message box, then
// presses Ctrl+C in the console three times, 300 ms apart: under Wine a
// press right after the box appears is now and then not delivered.
void PressCtrlCAtBox(HANDLE process) {
  while (FindWindowA(nullptr, "lstconvert") == nullptr) {
    if (WaitForSingleObject(process, 50) != WAIT_TIMEOUT) return;
  }
  for (int press = 0; press < 3; ++press) {
    if (WaitForSingleObject(process, 300) != WAIT_TIMEOUT) return;
    const BOOL sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    std::fprintf(stderr, "hold_file: pressed Ctrl+C (%s)\n", sent ? "sent" : "failed");
  }
}

// Dismisses each box of the program with its OK button once it has been
// shown for 2 s, until the program ends.
void PressOkOnBoxes(HANDLE process) {
  HWND seen = nullptr;
  ULONGLONG since = 0;
  while (WaitForSingleObject(process, 100) == WAIT_TIMEOUT) {
    const HWND box = FindWindowA(nullptr, "lstconvert");
    if (box != seen) {
      seen = box;
      since = GetTickCount64();
    } else if (box != nullptr && GetTickCount64() - since > 2000) {
      PostMessageA(box, WM_COMMAND, IDOK, 0);
      since = GetTickCount64();
    }
  }
}

int main(int argc, char** argv) {
  const bool ctrlC = argc > 1 && std::strcmp(argv[1], "--ctrl-c-at-box") == 0;
  const bool ownConsole = argc > 1 && std::strcmp(argv[1], "--own-console") == 0;
  const bool sharedConsole = ctrlC || (argc > 1 && std::strcmp(argv[1], "--console") == 0);
  if (sharedConsole || ownConsole) {
    --argc;
    ++argv;
  }
  // The held files, then "--", the program and its arguments.
  int program = 1;
  while (program < argc && std::strcmp(argv[program], "--") != 0) ++program;
  ++program;
  if (program >= argc || (program - 2) % 3 != 0) {
    std::fprintf(stderr,
                 "usage: hold_file [--console|--ctrl-c-at-box|--own-console] "
                 "(PATH none|read MILLISECONDS|end)... -- PROGRAM [ARGUMENT]...\n");
    return 2;
  }
  // Taken before a console replaces them; inheritable, to be the program's.
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE), error = GetStdHandle(STD_ERROR_HANDLE);
  SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetHandleInformation(error, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  if (sharedConsole) FreeConsole();
  if (sharedConsole && (!AllocConsole() || !SetConsoleCtrlHandler(KeepRunning, TRUE))) {
    std::fprintf(stderr, "hold_file: no console of its own (error %lu)\n", GetLastError());
    return 2;
  }
  std::vector<HANDLE> held;
  for (int i = 1; i + 1 < program; i += 3) {
    const DWORD share = std::strcmp(argv[i + 1], "read") == 0 ? FILE_SHARE_READ : 0;
    // Not inheritable: the program must not hold the file itself.
    held.push_back(CreateFileA(argv[i], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
    if (held.back() == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "hold_file: cannot open %s (error %lu)\n", argv[i], GetLastError());
      return 2;
    }
  }
  std::string commandLine = std::string("\"") + argv[program] + "\"";
  for (int i = program + 1; i < argc; ++i) commandLine += std::string(" \"") + argv[i] + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  if (sharedConsole || ownConsole) {
    // The console's input; a new console's own takes the place of a null handle.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ownConsole ? nullptr
                                   : CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                                 OPEN_EXISTING, 0, nullptr);
    startup.hStdOutput = output;
    startup.hStdError = error;
  }
  PROCESS_INFORMATION process{};
  const ULONGLONG start = GetTickCount64();
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                      ownConsole ? CREATE_NEW_CONSOLE : 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "hold_file: cannot start %s (error %lu)\n", argv[program], GetLastError());
    return 2;
  }
  if (ctrlC) PressCtrlCAtBox(process.hProcess);
  if (ownConsole) PressOkOnBoxes(process.hProcess);
  for (std::size_t i = 0; i < held.size(); ++i) {
    const char* const* file = argv + 1 + 3 * i;  // its path, sharing and time
    DWORD wait = INFINITE;
    if (std::strcmp(file[2], "end") != 0) {
      const ULONGLONG until = std::strtoull(file[2], nullptr, 10), now = GetTickCount64() - start;
      wait = until > now ? static_cast<DWORD>(until - now) : 0;
    }
    WaitForSingleObject(process.hProcess, wait);
    CloseHandle(held[i]);
    std::fprintf(stderr, "hold_file: let %s go after %llu ms\n", file[0], GetTickCount64() - start);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  const ULONGLONG ran = GetTickCount64() - start;
  DWORD status = 2;
  GetExitCodeProcess(process.hProcess, &status);
  std::fprintf(stderr, "hold_file: the program ran %llu ms\n", ran);
  return static_cast<int>(status);
}
