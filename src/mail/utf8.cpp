/*
 * Checks and repairs UTF-8 one sequence at a time. Both the check and the repair advance through
 * the text by the length that utf8_sequence_length returns, and 0 from it means that no
 * well-formed sequence starts there.
 */
#include "mail/utf8.h"

namespace siteward {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0U) == 0x80U; }

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80U) {
    return 1;
  }
  // The second byte's allowed range is narrowed for the leads that could
  // otherwise spell overlong forms, surrogates or values past U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; stray
  // continuation bytes also end in the last branch.
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    low = lead == 0xE0U ? 0xA0 : 0x80;
    high = lead == 0xEDU ? 0x9F : 0xBF;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    low = lead == 0xF0U ? 0x90 : 0x80;
    high = lead == 0xF4U ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // Must precede the reads of text[1] and beyond: "\xE2\x82" needs three bytes but has two.
  if (text.size() < length) {
    return 0;
  }
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < low || second > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      return 0;
    }
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      return false;
    }
    text.remove_prefix(n);
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping just one byte lets a good character right after a bad byte survive: "\xFF" "b"
      // becomes U+FFFD and "b".
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace siteward
