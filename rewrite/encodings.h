// Text as bytes: UTF-8 that keeps every byte, and the Windows-1252 of 8-bit
// projects.
#pragma once

#include <string>
#include <string_view>

namespace lstconvert {

/// Decodes UTF-8. A byte that is not part of valid UTF-8 becomes the lone
/// surrogate U+DC00 plus its value, so EncodeUtf8 gives the same bytes back.
std::u16string DecodeUtf8(std::string_view bytes);

/// Encodes text as UTF-8. A lone surrogate from U+DC80 to U+DCFF becomes the
/// byte it stands for; any other lone surrogate becomes U+FFFD.
std::string EncodeUtf8(std::u16string_view text);

/// Returns true if `bytes` are valid UTF-8 and hold a byte above 0x7F.
bool IsUtf8BeyondAscii(std::string_view bytes);

/// Decodes Windows-1252. The five bytes it leaves undefined keep their value.
std::u16string DecodeWindows1252(std::string_view bytes);

}  // namespace lstconvert
