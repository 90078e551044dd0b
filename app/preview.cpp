/*
 * Previews one project without touching it: PreviewProjectFile reserves the project's place in the
 * report, then Preview loads, checks and, if accepted, edits and encodes the text, settling that
 * place once with a verdict and reason. A diff of the encoded result is returned and written to
 * the console only after settling, and running out of memory settles the place as refused.
 */
#include "app/preview.h"

#include <new>
#include <optional>

#include "app/convert.h"
#include "projectfile/projectfile.h"
#include "rewrite/diff.h"
#include "rewrite/encodings.h"

namespace lstconvert {
namespace {

using Verdict = ProjectReport::Verdict;

// Settles what converting the project at `fullPath` would do, and returns
// its change where `diff` asks for it.
std::optional<std::u16string> Preview(Platform& platform, const std::u16string& fullPath,
                                      ProjectReport& report, std::size_t place, bool diff) {
  ReadFailure failure;
  std::optional<ProjectText> project =
      LoadProjectFile(platform, fullPath, kConversionKeys, &failure);
  std::u16string why;
  Verdict verdict = Verdict::kRefused;
  std::optional<std::u16string> change;
  if (!project) {
    why = ReasonFor(failure);
    // A file another program holds is left rather than refused; every other read failure stays
    // refused.
    if (failure.kind == ReadFailure::Kind::kHeld) verdict = Verdict::kLeft;
  } else if (const Refusal refusal = CheckProjectText(*project); refusal.refused()) {
    why = refusal.Reason();
  } else if (platform.IsReadOnly(fullPath)) {
    verdict = Verdict::kLeft;
    why = u"read-only";
  } else {
    ApplyConversionEdits(project->lines);
    const std::optional<EncodedText> encoded = EncodeKeyLines(*project);
    // Text the encoding cannot carry leaves the file as it was instead of converting it.
    verdict = encoded ? Verdict::kConverted : Verdict::kLeft;
    if (!encoded) why = u"its converted text does not fit its encoding";
    if (encoded && diff) {
      Bytes converted;
      for (const std::string_view piece : encoded->pieces) converted += piece;
      change = DiffOf(fullPath, fullPath + u" (converted)", project->bytes, converted);
    }
  }
  report.Settle(place, verdict, fullPath, why);
  return change;
}

}  // namespace

// 8-bit text is shown as Windows-1252, or as UTF-8 if it is UTF-8. An
// accepted project always has a changed line, its first "TableID=" line; its
// line ends are not shown.
std::u16string DiffOf(const std::u16string& from, const std::u16string& to, std::string_view before,
                      std::string_view after) {
  ProjectText old = DecodeProjectFile(Bytes(before)), now = DecodeProjectFile(Bytes(after));
  // The UTF-8 test runs on the raw `before` bytes, and the older file's mode and that choice shape
  // both sides.
  const bool utf8 = old.mode == EncodingMode::kEightBit && IsUtf8BeyondAscii(before);
  for (Lines* lines : {&old.lines, &now.lines}) {
    for (std::u16string& line : *lines) line = ShownText(line, old.mode, utf8);
  }
  return u"--- " + from + u"\n+++ " + to + u"\n" + UnifiedDiffHunks(old.lines, now.lines);
}

void PreviewProjectFile(Platform& platform, const std::u16string& fullPath, ProjectReport& report,
                        bool diff) {
  // The place is taken outside the try so the bad_alloc handler can settle the same place.
  const std::size_t place = report.Begin();
  std::optional<std::u16string> change;
  try {
    change = Preview(platform, fullPath, report, place, diff);
  } catch (const std::bad_alloc&) {
    report.Settle(place, ProjectReport::Verdict::kRefused, fullPath,
                  u"too large for the memory left");
  }
  if (change) platform.WriteConsoleText(*change);
}

}  // namespace lstconvert
