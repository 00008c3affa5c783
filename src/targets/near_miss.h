#pragma once

#include <optional>
#include <string>
#include <string_view>

// Hints for a target file whose entry lacks a field: the line that was most
// likely meant to be it.
namespace siteward {

// What to tell the operator when `line` (trimmed, not a field line) may have
// been meant as the field `key`: "did you mean 'Subject:' for 'Subjcet:'?"
// for a key a typo or two away (or written with a blank before the colon, or
// another list marker), "'Subject:' has no value" for the key itself with
// nothing after the colon; nothing for any other line.
[[nodiscard]] std::optional<std::string> near_miss_hint(std::string_view line,
                                                        std::string_view key);

}  // namespace siteward
