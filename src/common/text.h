#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by the readers of outside input. All of them work on
// UTF-8 bytes and are safe (though not meaningful) on invalid UTF-8.
namespace siteward {

// Removes leading and/or trailing Unicode whitespace: the characters with the
// White_Space property (ASCII tab to carriage return and space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);

// Splits `text` into lines at each line feed; a carriage return just before
// the line feed goes with it. The last line need not end with a line feed, and
// a text ending in one has no empty line after it.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// Hands `take_line` the lines that split_lines would return, one at a time,
// without holding them all: for texts of any size.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& take_line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    take_line(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

// Whether `a` equals `b`, ASCII letters compared without case, every other
// byte exactly.
[[nodiscard]] bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Whether `text` starts with `prefix`, compared as equals_ascii_nocase does.
[[nodiscard]] bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

// The position of the first byte that does not start a well-formed UTF-8
// sequence (overlong forms, surrogates and code points above U+10FFFF are
// ill-formed), or nothing when all of `text` is valid UTF-8.
[[nodiscard]] std::optional<std::size_t> find_invalid_utf8(std::string_view text);

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `text` with each byte that does not belong to a well-formed sequence
// replaced by U+FFFD, for text that must be UTF-8 when it goes out.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

// Whether `text` holds a control character: C0, DEL or C1 (U+0080 to U+009F).
[[nodiscard]] bool has_control_character(std::string_view text);

// `text` with each control character (C0, DEL and C1, also a C1 byte that is
// not UTF-8) and each bidirectional override or isolate (U+202A to U+202E,
// U+2066 to U+2069) replaced by '?', except the ASCII ones in `keep`: text
// from outside must not break or forge a console line, carry terminal escapes
// into it, nor make it read in another order than it is written.
[[nodiscard]] std::string printable(std::string_view text, std::string_view keep = {});

// `text` with the user-info (user name and password) of every URL in it,
// "scheme://user:password@host", replaced by "[redacted]". A URL ends at a
// blank, a quote, an angle bracket or a control character; its user-info
// ends at its last "@", so a password with a raw "/" or "@" is hidden whole.
[[nodiscard]] std::string hide_url_userinfo(std::string_view text);

// A decoder's explanation of why `text` is not UTF-8, or nothing when it is.
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view text);

}  // namespace siteward
