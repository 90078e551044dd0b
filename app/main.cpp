// lstconvert: binds report projects to the table Partlist, those of the
// current directory or of the folders and files it is given.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

#include "app/arguments.h"
#include "app/batch.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // A project's conversion handles its own want of memory. Memory, or a
  // thread or lock of the runtime, that runs out anywhere else ends the run
  // with a line and status 3 instead of an abort. A project is replaced
  // whole or not at all, so those not reached, and any whose replacement had
  // not ended, are left as they were.
  constexpr const char* kNoMemory =
      "lstconvert: not enough memory: the run stopped; what it had not reached is as it was\n";
  // Memory that runs out before the run begins leaves the runtime without
  // its reserve for exceptions, so that none could be thrown: the run ends
  // here instead.
  void* reserve = std::malloc(64 << 10);
  if (reserve == nullptr) {
    std::fputs(kNoMemory, stderr);
    return 3;
  }
  std::free(reserve);
  try {
    const lstconvert::Platform platform = lstconvert::CreatePlatform(argc, argv);
    const lstconvert::Request request = lstconvert::ReadArguments(platform.console->Arguments());
    if (request.answered()) {
      return lstconvert::AnswerArguments(*platform.console, request);
    }
    return lstconvert::RunBatch(*platform.files, *platform.console, request);
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
  }
  std::fputs(kNoMemory, stderr);
  return 3;
}
