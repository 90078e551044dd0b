// Project files: bytes <-> lines and their encoding mode. No I/O.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lstconvert {

using Lines = std::vector<std::u16string>;

enum class EncodingMode {
  kUtf16Le,   // starts with FF FE; lines end in the code units CR LF
  kEightBit,  // one byte per character, U+0000-U+00FF; lines end in LF or CR LF
};

/// The lines of a project file, or those that hold a key, and where each
/// stands in the bytes it was read from.
struct ProjectText {
  Lines lines;
  EncodingMode mode = EncodingMode::kEightBit;
  std::string_view bytes;  // as read, not copied
  struct Span {
    std::size_t begin, end;  // of a line's text, without its line end
  };
  std::vector<Span> spans;     // of `lines`, from DecodeKeyLines
  bool endsAsWritten = false;  // every line already ends in CR LF
};

/// Splits a file's bytes into lines, keeping every byte and code unit. An
/// empty file gives no lines, as does a UTF-16LE file of odd length.
ProjectText DecodeProjectFile(std::string_view bytes);

/// Splits out the lines that contain one of `keys`, in file order, as
/// DecodeProjectFile would; the other lines stay bytes. Edits of such lines
/// only see the same as on the whole line list, at the cost of those lines.
ProjectText DecodeKeyLines(std::string_view bytes, std::span<const std::u16string_view> keys);

/// Returns the bytes of `text` as pieces: stretches of its bytes and its key
/// lines as they are now, in `texts`; every line is followed by CR LF.
std::vector<std::string_view> EncodeKeyLines(const ProjectText& text,
                                             std::vector<std::string>& texts);

/// Returns a line of a project of `mode` as the user is shown it: 8-bit
/// text as Windows-1252, or as UTF-8 if `utf8`; UTF-16 text with each lone
/// surrogate as U+FFFD.
std::u16string ShownText(std::u16string_view line, EncodingMode mode, bool utf8);

}  // namespace lstconvert
