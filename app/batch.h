// The batch run over the folders and project files a run is given.
#pragma once

#include <string_view>

#include "app/arguments.h"
#include "platform/platform.h"

namespace lstconvert {

inline constexpr std::u16string_view kStartupFailureMessage =
    u"Schwerwiegender Fehler bei der MFC-Initialisierung\n";

/// Returns true for a name that ends in ".lst", letter case ignored.
bool IsProjectFileName(std::u16string_view name);

/// Orders project files as they are converted: A-Z folded to a-z, a prefix
/// first, ties broken by the exact code units.
bool ProjectFileNameLess(std::u16string_view a, std::u16string_view b);

/// Checks every path of `request`, then works on the projects of each
/// folder and project file named (or the current folder), each once, until
/// the user interrupts the run. Returns the exit status: 0; 1 if it could not
/// start; 2 for a path it cannot use; 3 if a project was left, a folder not
/// listed or an output failed.
int RunBatch(Files& files, Console& console, const Request& request);

}  // namespace lstconvert
