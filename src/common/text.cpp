#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace siteward {
namespace {

// The multi-byte White_Space characters, as UTF-8. Each starts with a lead
// byte, so a byte-wise match at either end of valid UTF-8 is always a whole
// character.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
};
constexpr std::string_view kIdeographicSpace = "\u3000";

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Every byte of a multi-byte character is at or above 0x80, so an ASCII byte
// at either end rules all of them out at once.
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The length of the whitespace character that `text` starts with, or 0.
std::size_t leading_space_length(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (is_ascii_space(text.front())) {
    return 1;
  }
  if (is_ascii(text.front())) {
    return 0;
  }
  for (const std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) {
      return space.size();
    }
  }
  return text.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

// The length of the whitespace character that `text` ends with, or 0.
std::size_t trailing_space_length(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (is_ascii_space(text.back())) {
    return 1;
  }
  if (is_ascii(text.back())) {
    return 0;
  }
  for (const std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) {
      return space.size();
    }
  }
  return text.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_continuation(unsigned char b) { return (b & 0xC0U) == 0x80U; }

// Whether the character of `length` bytes at the start of `text` (0: a byte
// that starts no well-formed sequence) is a control character.
bool is_control(std::string_view text, std::size_t length) {
  const auto byte = static_cast<unsigned char>(text.front());
  if (length == 1) {
    return byte < 0x20 || byte == 0x7f;
  }
  return length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F;
}

// Overrides and isolates reorder what follows them on a terminal:
// U+202A to U+202E are E2 80 AA to E2 80 AE, U+2066 to U+2069 E2 81 A6 to A9.
bool is_bidi_control(std::string_view text, std::size_t length) {
  if (length != 3 || static_cast<unsigned char>(text[0]) != 0xE2) {
    return false;
  }
  const auto second = static_cast<unsigned char>(text[1]);
  const auto third = static_cast<unsigned char>(text[2]);
  return (second == 0x80 && third >= 0xAA && third <= 0xAE) ||
         (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

// How many bytes at the start of `text` a console must not see as they are:
// a control or bidirectional character, or a lone byte in the C1 range,
// which a terminal in an 8-bit mode reads as a control; 0 when none.
std::size_t unsafe_length(std::string_view text, std::size_t length) {
  const auto byte = static_cast<unsigned char>(text.front());
  if (length == 0) {
    return byte >= 0x80 && byte <= 0x9F ? 1 : 0;
  }
  return is_control(text, length) || is_bidi_control(text, length) ? length : 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  while (const std::size_t n = leading_space_length(text)) {
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (const std::size_t n = trailing_space_length(text)) {
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&lines](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::string printable(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80 && keep.find(text.front()) != std::string_view::npos) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = utf8_sequence_length(text);
    const std::size_t unsafe = unsafe_length(text, length);
    if (unsafe > 0) {
      out += '?';
      text.remove_prefix(unsafe);
      continue;
    }
    const std::size_t taken = length == 0 ? 1 : length;
    out.append(text.substr(0, taken));
    text.remove_prefix(taken);
  }
  return out;
}

bool has_control_character(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (is_control(text, length)) {
      return true;
    }
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return false;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

// The second byte's range depends on the lead byte (Unicode table 3-7).
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(byte(i))) {
      return 0;
    }
  }
  return length;
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = utf8_sequence_length(text.substr(pos));
    if (n == 0) {
      return pos;
    }
    pos += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !find_invalid_utf8(text).has_value(); }

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string hide_url_userinfo(std::string_view text) {
  constexpr std::string_view kSeparator = "://";
  constexpr std::string_view kUrlEnd = " \t\r\n'\"<>`";
  std::string out;
  std::size_t done = 0;
  for (std::size_t mark = text.find(kSeparator); mark != std::string_view::npos;
       mark = text.find(kSeparator, done)) {
    const std::size_t start = mark + kSeparator.size();
    std::size_t end = text.find_first_of(kUrlEnd, start);
    end = end == std::string_view::npos ? text.size() : end;
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(done, start - done));
    if (at != std::string_view::npos) {
      out.append("[redacted]");
      done = start + at;
    } else {
      done = start;
    }
  }
  out.append(text.substr(done));
  return out;
}

std::optional<std::string> utf8_error(std::string_view text) {
  const auto pos = find_invalid_utf8(text);
  if (!pos) {
    return std::nullopt;
  }
  return fmt::format("invalid UTF-8 at byte offset {}", *pos);
}

}  // namespace siteward
