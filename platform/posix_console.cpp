// The console on POSIX systems: UTF-8 on standard output and error, Enter
// at a terminal for a message, and the signals that stop a run.
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "platform/console.h"
#include "platform/posix_files.h"

namespace lstconvert {
namespace {

// The signal by which the user asked the run to stop, or 0; SIGPIPE when a
// reader closed the pipe of standard output or error.
std::atomic<int> stopSignal = 0;

// Whether the caller ignores SIGPIPE: a closed pipe is then a failed write.
bool pipeIgnored = false;

extern "C" void OnStopSignal(int signal) { stopSignal = signal; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Notes the signals that end a run, so that the replacements in flight can
// end and their temporary files go. Signals the caller ignores (nohup) stay
// ignored. Without SA_RESTART, a wait for Enter or a lock ends on them.
void CatchStopSignals() {
  for (const int signal : kStopSignals) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    if (action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
  struct sigaction pipe {};
  sigaction(SIGPIPE, nullptr, &pipe);
  pipeIgnored = pipe.sa_handler == SIG_IGN;
  std::signal(SIGPIPE, SIG_IGN);
}

// Opens /dev/null for reading in place of a closed standard stream, so that
// no file the run opens takes its number: a write to it fails and is told.
void FillClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDONLY);
  }
}

// Reads standard input up to the end of a line or of the input, or until a
// stop signal comes; one that came before the wait began ends it too.
void WaitForEnter() {
  sigset_t stop, previous;
  sigemptyset(&stop);
  for (const int signal : kStopSignals) sigaddset(&stop, signal);
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  while (stopSignal == 0) {
    fd_set input;
    FD_ZERO(&input);
    FD_SET(STDIN_FILENO, &input);
    if (pselect(STDIN_FILENO + 1, &input, nullptr, nullptr, nullptr, &previous) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char unit = 0;
    const ssize_t got = read(STDIN_FILENO, &unit, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0 || unit == '\n') break;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

class PosixConsole final : public StreamConsole {
 public:
  PosixConsole(int argc, char** argv)
      : StreamConsole(CaptionOf(PathOf(argc > 0 && argv[0] != nullptr ? argv[0] : ""))) {
    for (int i = 1; i < argc; ++i) arguments_.push_back(PathOf(argv[i]));
    FillClosedStandardStreams();
  }

  bool Startup() override {
    if (caption_.empty()) return false;
    CatchStopSignals();
    return true;
  }

  std::vector<std::u16string> Arguments() override { return arguments_; }
  bool MessagesWaitForUser() override { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO); }

  // At a terminal a message waits for Enter, as a box waits for its OK
  // button, and says so: a silent wait looks like a hang.
  void ShowMessage(const std::u16string& text) override {
    WriteError(caption_ + u": " + text + u"\nPress Enter to go on.");
    WaitForEnter();
  }

  // A terminal window outlives the program.
  void ShowOnOwnConsole(const std::u16string&) override {}
  void HoldOwnConsole() override {}

  bool Interrupted() override { return stopSignal != 0; }

  [[noreturn]] void ExitInterrupted() override {
    const int signal = stopSignal;
    std::signal(signal, SIG_DFL);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal);
    pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
    raise(signal);
    std::_Exit(128 + signal);
  }

 private:
  // A pipe that its reader closed stops the run as SIGPIPE does.
  bool WriteStream(int stream, std::u16string_view text, std::u16string& reason) override {
    if (WriteAll(stream, NativePath(text))) return true;
    if (errno == EPIPE && !pipeIgnored) {
      stopSignal = SIGPIPE;
    } else {
      reason = ReasonOf(errno);
    }
    return false;
  }

  std::vector<std::u16string> arguments_;
};

}  // namespace

int StopSignal() { return stopSignal; }

std::unique_ptr<Console> CreatePosixConsole(int argc, char** argv) {
  return std::make_unique<PosixConsole>(argc, argv);
}

}  // namespace lstconvert
