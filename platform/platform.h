// The seam between the conversion and the operating system: its files and
// its console. Nothing above it sees a thread or a system call.
#pragma once

#include <memory>

#include "platform/console.h"
#include "platform/files.h"

namespace lstconvert {

// The files go first when the platform ends: their work may still write to
// the console.
struct Platform {
  std::unique_ptr<Console> console;
  std::unique_ptr<Files> files;
};

/// Returns the platform of the running process, from the arguments of main.
Platform CreatePlatform(int argc, char** argv);

}  // namespace lstconvert
