// The conversion of one project planned from its bytes, before anything is
// touched: its refusal and messages, or the bytes it is replaced by.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace lstconvert {

inline constexpr std::u16string_view kUnsavedProjectMessage =
    u"The file %s must be saved in the List&Label designer. It cannot be processed!";
inline constexpr std::u16string_view kAlreadyBoundMessage =
    u"The file %s has been set to work with the table Partlist in the List&Label designer. It "
    u"cannot be processed!";
// The message for a project bound to another table: its name goes between
// the two parts.
inline constexpr std::u16string_view kOtherTableMessage[] = {
    u"The file %s has been set to work with the table ", u". It cannot be processed!"};
inline constexpr std::u16string_view kChangedSinceConvertedMessage =
    u"The file %s has been changed since it was converted. Its original stays in %s.bak.";

/// What converting a project does: refuse it, with its messages and why,
/// or replace its bytes by `content`.
struct Plan {
  std::vector<std::u16string> messages;
  std::u16string refusal;               // why it is refused; empty if it is converted
  NewContent content;                   // pieces of the bytes read and of the lines edited
  bool boundToPartlistAndMore = false;  // its backup may show that 1.2.0 made it so
};

/// Plans the conversion of the project at `path` whose bytes are `bytes`.
/// The content refers to `bytes`, which must outlive it.
Plan PlanConversion(std::string_view bytes, const std::u16string& path);

/// Returns why a project bound to "Partlist" and more ("PartlistOrders") is
/// bound so if its backup is bound to the rest ("Orders"): version 1.2.0
/// converted it so. Returns an empty text otherwise.
std::u16string MadeByOldVersion(std::string_view project, std::string_view backup);

/// Returns the bytes of `content`, its pieces joined.
std::string JoinedBytes(const NewContent& content);

/// Returns why a file that was not read is not converted: "cannot be read:
/// <the system's words>", "not a file", "too large for the memory left".
std::u16string ReasonFor(const ReadFailure& failure);

/// Returns why a file operation failed: its step, and the system's words.
std::u16string ReasonFor(const Outcome& outcome);

/// Returns `message` with each "%s" replaced by `path`, taken literally.
std::u16string FormatWithPath(std::u16string_view message, const std::u16string& path);

/// Returns the change from `before` to `after`, bytes of one project, as a
/// unified diff headed "--- <from>" and "+++ <to>".
std::u16string DiffOf(const std::u16string& from, const std::u16string& to, std::string_view before,
                      std::string_view after);

}  // namespace lstconvert
