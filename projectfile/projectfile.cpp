#include "projectfile/projectfile.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "rewrite/encodings.h"

namespace lstconvert {
namespace {

constexpr std::string_view kUtf16LineEnd("\r\0\n\0", 4);

// The code units of a line's bytes: two bytes each in UTF-16LE, least
// significant first, or one.
std::u16string Widen(std::string_view bytes, EncodingMode mode) {
  const std::size_t size = mode == EncodingMode::kUtf16Le ? 2 : 1;
  std::u16string units(bytes.size() / size, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<unsigned char>(bytes[size * i]);
    if (size == 2)
      units[i] |= static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return units;
}

// One line of a file: the bytes of its text, [begin, end), and where the
// next line starts.
struct LineBytes {
  std::size_t begin, end, next;
};

// The 8-bit line that starts at `at`: up to the next LF, a CR directly
// before it dropped.
LineBytes EightBitLine(std::string_view bytes, std::size_t at) {
  const std::size_t lineFeed = bytes.find('\n', at);
  if (lineFeed == std::string_view::npos) return {at, bytes.size(), bytes.size()};
  const bool carriageReturn = lineFeed > at && bytes[lineFeed - 1] == '\r';
  return {at, lineFeed - (carriageReturn ? 1 : 0), lineFeed + 1};
}

// The UTF-16LE line that starts at the even offset `at`: up to the next CR
// LF pair of code units, not bytes straddling two units.
LineBytes Utf16Line(std::string_view bytes, std::size_t at) {
  std::size_t end = bytes.find(kUtf16LineEnd, at);
  while (end != std::string_view::npos && end % 2 != 0) end = bytes.find(kUtf16LineEnd, end + 1);
  if (end == std::string_view::npos) return {at, bytes.size(), bytes.size()};
  return {at, end, end + kUtf16LineEnd.size()};
}

LineBytes LineAt(std::string_view bytes, EncodingMode mode, std::size_t at) {
  return mode == EncodingMode::kUtf16Le ? Utf16Line(bytes, at) : EightBitLine(bytes, at);
}

// Where the lines of `bytes` start, and its mode; nothing to split for an
// empty file or a UTF-16LE one of odd length, which cannot be kept whole.
struct Layout {
  EncodingMode mode;
  std::size_t start;
  bool splittable;
};

Layout LayoutOf(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) {
    return {EncodingMode::kUtf16Le, 2, bytes.size() % 2 == 0 && bytes.size() > 2};
  }
  return {EncodingMode::kEightBit, 0, !bytes.empty()};
}

// A text (a key, a line without its end) as the bytes it has in a file of
// `mode`. In 8-bit text every character is a byte: the edits add ASCII only.
std::string EncodeText(std::u16string_view text, EncodingMode mode) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    if (mode == EncodingMode::kUtf16Le) bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// Where the line that holds the byte at `at` starts: after the last line
// end before it, or at `start`.
std::size_t LineStartBefore(std::string_view bytes, EncodingMode mode, std::size_t start,
                            std::size_t at) {
  if (mode == EncodingMode::kEightBit) {
    const std::size_t lineFeed = bytes.rfind('\n', at);
    return lineFeed == std::string_view::npos || lineFeed < start ? start : lineFeed + 1;
  }
  for (std::size_t unit = at - (at - start) % 2; unit >= start + 4; unit -= 2) {
    if (bytes.substr(unit - 4, 4) == kUtf16LineEnd) return unit;
  }
  return start;
}

// The starts of the lines that contain any of `keys`, in order. Each key is
// looked for at its last code unit, over the whole text at once,
// so the lines without a key cost no more than a search through them.
std::vector<std::size_t> KeyLineStarts(std::string_view bytes, EncodingMode mode, std::size_t start,
                                       std::span<const std::u16string_view> keys) {
  const std::size_t unit = mode == EncodingMode::kUtf16Le ? 2 : 1;
  // The keys by the first bytes of their last two code units: a search hit
  // is compared only with the keys whose next-to-last unit fits.
  std::map<std::pair<char, char>, std::vector<std::string>> byEnd;
  std::string lasts;
  for (const std::u16string_view key : keys) {
    std::string k = EncodeText(key, mode);
    if (k.size() < 2 * unit) continue;
    const char last = k[k.size() - unit];
    if (lasts.find(last) == std::string::npos) lasts.push_back(last);
    byEnd[{last, k[k.size() - 2 * unit]}].push_back(std::move(k));
  }
  std::vector<std::size_t> starts;
  for (const char last : lasts) {
    for (std::size_t at = bytes.find(last, start); at != std::string_view::npos;
         at = bytes.find(last, at + 1)) {
      if ((at - start) % unit != 0 || at < start + unit) continue;
      const auto candidates = byEnd.find({last, bytes[at - unit]});
      if (candidates == byEnd.end()) continue;
      const bool key =
          std::any_of(candidates->second.begin(), candidates->second.end(), [&](const auto& k) {
            const std::size_t tail = k.size() - unit;
            return at >= start + tail && bytes.substr(at - tail, k.size()) == k;
          });
      if (!key) continue;
      // A key holds no line end, so the line of its last unit holds all of it.
      const std::size_t lineStart = LineStartBefore(bytes, mode, start, at);
      starts.push_back(lineStart);
      at = LineAt(bytes, mode, lineStart).next - 1;
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

// True if every line of the text already ends in CR LF, the last one too.
bool EndsAsWritten(std::string_view bytes, EncodingMode mode, std::size_t start) {
  if (mode == EncodingMode::kUtf16Le) return bytes.ends_with(kUtf16LineEnd);
  for (std::size_t at = bytes.find('\n', start); at != std::string_view::npos;
       at = bytes.find('\n', at + 1)) {
    if (at == start || bytes[at - 1] != '\r') return false;
  }
  return bytes.ends_with('\n');
}

}  // namespace

ProjectText DecodeProjectFile(std::string_view bytes) {
  const Layout layout = LayoutOf(bytes);
  ProjectText text;
  text.mode = layout.mode;
  text.bytes = bytes;
  if (!layout.splittable) return text;
  for (std::size_t at = layout.start; at < bytes.size();) {
    const LineBytes line = LineAt(bytes, layout.mode, at);
    text.lines.push_back(Widen(bytes.substr(line.begin, line.end - line.begin), layout.mode));
    at = line.next;
  }
  return text;
}

ProjectText DecodeKeyLines(std::string_view bytes, std::span<const std::u16string_view> keys) {
  const Layout layout = LayoutOf(bytes);
  ProjectText text;
  text.mode = layout.mode;
  text.bytes = bytes;
  if (!layout.splittable) return text;
  for (const std::size_t start : KeyLineStarts(bytes, layout.mode, layout.start, keys)) {
    const LineBytes line = LineAt(bytes, layout.mode, start);
    text.lines.push_back(Widen(bytes.substr(line.begin, line.end - line.begin), layout.mode));
    text.spans.push_back({line.begin, line.end});
  }
  text.endsAsWritten = EndsAsWritten(bytes, layout.mode, layout.start);
  return text;
}

std::vector<std::string_view> EncodeKeyLines(const ProjectText& text,
                                             std::vector<std::string>& texts) {
  const bool utf16 = text.mode == EncodingMode::kUtf16Le;
  const std::string_view all = text.bytes;
  const std::string_view lineEnd = utf16 ? kUtf16LineEnd : std::string_view("\r\n");
  texts.clear();
  for (const std::u16string& line : text.lines) texts.push_back(EncodeText(line, text.mode));
  std::vector<std::string_view> pieces;
  if (text.endsAsWritten || utf16) {
    std::size_t copied = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      pieces.push_back(all.substr(copied, text.spans[i].begin - copied));
      pieces.push_back(texts[i]);
      copied = text.spans[i].end;
    }
    pieces.push_back(all.substr(copied));
    if (!text.endsAsWritten) pieces.push_back(lineEnd);
    return pieces;
  }
  // 8-bit text with other line ends: copied whole, every line followed by
  // CR LF, since two pieces for each of its lines could take many times its
  // size.
  std::string whole;
  whole.reserve(all.size() + static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) +
                2);
  std::size_t next = 0;
  for (std::size_t at = 0; at < all.size();) {
    const LineBytes line = EightBitLine(all, at);
    if (next < texts.size() && text.spans[next].begin == line.begin) {
      whole += texts[next++];
    } else {
      whole += all.substr(line.begin, line.end - line.begin);
    }
    whole += lineEnd;
    at = line.next;
  }
  texts = {std::move(whole)};
  return {texts.front()};
}

std::u16string ShownText(std::u16string_view line, EncodingMode mode, bool utf8) {
  if (mode == EncodingMode::kEightBit) {
    std::string bytes(line.size(), '\0');
    std::transform(line.begin(), line.end(), bytes.begin(),
                   [](char16_t unit) { return static_cast<char>(unit); });
    return utf8 ? DecodeUtf8(bytes) : DecodeWindows1252(bytes);
  }
  std::u16string text(line);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool high = text[i] >= 0xD800 && text[i] < 0xDC00;
    const bool low = text[i] >= 0xDC00 && text[i] < 0xE000;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      ++i;
    } else if (high || low) {
      text[i] = 0xFFFD;
    }
  }
  return text;
}

}  // namespace lstconvert
