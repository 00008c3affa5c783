#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace siteward {

// A mail address and the name to show with it.
struct Mailbox {
  std::optional<std::string> display_name;  // decoded: quotes and escapes removed
  std::string address;                      // local part, "@", domain, as written
};

// Parses a bare addr-spec (RFC 5322, no comments or folding white space): a
// dot-atom or quoted local part of at most 64 octets, "@", and a host name or
// an address literal; at most 254 octets in all, ASCII only. The error names
// the first rule the text breaks, with any offending character made printable.
[[nodiscard]] Result<std::string> parse_address(std::string_view text);

// Parses one mailbox: a bare address, or a display name (words of atoms or
// quoted strings, UTF-8 allowed) followed by an address in angle brackets.
// Control characters, CR and LF included, are refused everywhere.
[[nodiscard]] Result<Mailbox> parse_mailbox(std::string_view text);

}  // namespace siteward
