// What both platforms share: the names of the program's temporary files,
// its caption, how large a file may be read, and the texts of failed steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lstconvert {

/// The start of the names of the program's temporary files: hidden, and
/// never a project's name.
inline constexpr std::u16string_view kTemporaryPrefix = u".lstconvert-";

/// Returns the program's name: the base name of the path it was started
/// by, without its extension.
std::u16string CaptionOf(std::u16string_view startedBy);

/// Returns true if a file of `size` bytes may be read into memory, of which
/// `available` is left: its converted text must fit beside it.
bool FitsInMemory(std::uint64_t size, std::uint64_t available);

/// Returns each line of `text` after `caption` and ": ".
std::u16string PrefixedLines(std::u16string_view caption, std::u16string_view text);

}  // namespace lstconvert
