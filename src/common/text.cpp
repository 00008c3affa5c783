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

// The length of the whitespace character that `text` starts with, or 0.
std::size_t leading_space_length(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (is_ascii_space(text.front())) {
    return 1;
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
  for (const std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) {
      return space.size();
    }
  }
  return text.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_continuation(unsigned char b) { return (b & 0xC0U) == 0x80U; }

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
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(),
      [keep](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 || byte == 0x7f) && keep.find(c) == std::string_view::npos;
      },
      '?');
  return out;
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

std::optional<std::string> utf8_error(std::string_view text) {
  const auto pos = find_invalid_utf8(text);
  if (!pos) {
    return std::nullopt;
  }
  return fmt::format("invalid UTF-8 at byte offset {}", *pos);
}

}  // namespace siteward
