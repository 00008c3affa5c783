#pragma once

#include <string>
#include <string_view>

namespace siteward {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, so that what is
// declared as UTF-8 on the wire is UTF-8.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text);

}  // namespace siteward
