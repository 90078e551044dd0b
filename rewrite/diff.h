// The change between two texts of the same project, as a unified diff shows
// it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lstconvert {

/// Returns the hunks of a unified diff from `before` to `after`, with up to
/// `context` unchanged lines around each change; hunks closer than twice
/// that are one. Lines are compared at the same index if the texts are as
/// long: the conversion never adds or removes one. Returns an empty text if
/// no line differs.
std::u16string UnifiedDiffHunks(const std::vector<std::u16string>& before,
                                const std::vector<std::u16string>& after, std::size_t context = 3);

}  // namespace lstconvert
