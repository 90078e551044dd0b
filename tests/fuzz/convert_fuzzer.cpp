// The whole conversion of one file's bytes, in memory: only lines that held
// one of the edited keys change, the line count stays, and a converted file
// is refused as already bound when converted again.
#include <cstdint>
#include <cstdlib>

#include "app/plan.h"
#include "app/project.h"
#include "fake_platform.h"
#include "projectfile/projectfile.h"
#include "rewrite/binding.h"
#include "rewrite/strings.h"
#include "test_bytes.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool HoldsAnEditedKey(const std::u16string& line) {
  if (lstconvert::HoldsPastStart(line, u"TableID=") ||
      lstconvert::HoldsPastStart(line, u"[Table:]"))
    return true;
  for (const auto key : lstconvert::kDefinitionKeys) {
    if (lstconvert::HoldsPastStart(line, key)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lstconvert;
  const std::u16string path = u"/work/p.lst";
  const std::string before(reinterpret_cast<const char*>(data), size);
  testing::FakePlatform platform;
  platform.AddFile(u"p.lst", before);
  const Request request;
  ProjectWork work(platform, platform, request);
  work.WorkOn(path);
  work.Finish();
  const std::string after = *platform.Content(u"p.lst");
  if (!platform.messages.empty()) {
    Check(after == before);  // refused: untouched
    return 0;
  }

  const ProjectText original = DecodeProjectFile(before);
  const ProjectText converted = DecodeProjectFile(after);
  // The same bytes as the edits on the whole line list give.
  Lines edited = original.lines;
  ApplyConversionEdits(edited);
  Check(testing::EncodeLines(edited, original.mode == EncodingMode::kUtf16Le) == after);
  Check(converted.mode == original.mode);
  Check(converted.lines.size() == original.lines.size());
  for (std::size_t i = 0; i < original.lines.size(); ++i) {
    if (converted.lines[i] != original.lines[i]) Check(HoldsAnEditedKey(original.lines[i]));
  }

  work.WorkOn(path);
  work.Finish();
  Check(platform.Content(u"p.lst") == after);
  Check(platform.messages ==
        std::vector<std::u16string>{FormatWithPath(kAlreadyBoundMessage, path)});
  return 0;
}
