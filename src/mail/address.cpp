/*
 * Parses mail addresses by hand, in one pass of checks that stops at the first broken rule and
 * returns it as an Error. parse_mailbox refuses control characters, then takes text ending in ">"
 * as a name with an address in angle brackets and anything else as a bare address. Both ways end
 * in parse_address, which finds where the local part ends and checks the two sides of the "@"
 * separately. An accepted address is returned as written; only the display name is decoded.
 */
#include "mail/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/text.h"

namespace siteward {
namespace {

// Lengths in octets. The error messages spell these numbers out, so a change here needs one there
// too.
constexpr std::size_t kMaxLocalPart = 64;
constexpr std::size_t kMaxAddress = 254;
constexpr std::size_t kMaxLabel = 63;

// The cast matters where char is signed: std::isalnum is undefined for negative values other than
// EOF.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The dot is left out because its place is restricted; callers that allow it test for it
// themselves.
bool is_atext(char c) {
  constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  return is_alnum(c) || kSpecials.find(c) != std::string_view::npos;
}

// qtext without obsolete forms; the blank is allowed because RFC 5321 and
// RFC 5322 agree on it inside quotes.
bool is_qtext(char c) { return c == ' ' || c == '!' || (c >= '#' && c <= '~' && c != '\\'); }

bool is_control(char c) {
  // Without the cast, a signed char would make each byte of a UTF-8 sequence negative and so count
  // it as a control character.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20U || u == 0x7FU;
}

// A character as it may appear inside an error message: never raw when it
// could break or forge a log line.
std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20U && u < 0x7FU) {
    return fmt::format("'{}'", c);
  }
  if (u < 0x80U) {
    return fmt::format("U+{:04X}", static_cast<unsigned>(u));
  }
  // Such a byte is only a piece of a character, so it is shown as a byte and not as a code point.
  return fmt::format("byte 0x{:02X}", static_cast<unsigned>(u));
}

Error invalid_char(char c, std::string_view where) {
  return Error(fmt::format("invalid character {} in {}", describe(c), where));
}

// Returns the length of the quoted string at the start of `text`, quotes
// included; `allow_utf8` admits non-ASCII bytes as RFC 6532 does for phrases.
Result<std::size_t> quoted_length(std::string_view text, std::string_view where, bool allow_utf8) {
  // Skips the opening quote, which the caller must have seen. For "a\"b" the scan steps over a,
  // the escaped quote and b, and returns 6.
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    const bool non_ascii = static_cast<unsigned char>(c) >= 0x80U;
    if (c == '"') {
      return i + 1;
    }
    if (c == '\\') {
      if (i + 1 >= text.size() ||
          !(text[i + 1] == ' ' || std::isgraph(static_cast<unsigned char>(text[i + 1])) != 0)) {
        return Error(fmt::format("invalid escape in {}", where));
      }
      // Steps over both characters, so an escaped quote does not end the string.
      i += 2;
    } else if (is_qtext(c) || (allow_utf8 && non_ascii)) {
      ++i;
    } else {
      return invalid_char(c, where);
    }
  }
  return Error(fmt::format("unterminated quoted string in {}", where));
}

Result<void> check_dot_atom_local(std::string_view local) {
  if (local.empty()) {
    return Error("empty local part");
  }
  const auto* bad =
      std::find_if(local.begin(), local.end(), [](char c) { return !is_atext(c) && c != '.'; });
  if (bad != local.end()) {
    return invalid_char(*bad, "local part");
  }
  // front() and back() rely on the check for empty text above.
  if (local.front() == '.' || local.back() == '.') {
    return Error("local part starts or ends with '.'");
  }
  if (local.find("..") != std::string_view::npos) {
    return Error("consecutive dots in local part");
  }
  return {};
}

Result<void> check_local(std::string_view local) {
  if (!local.empty() && local.front() == '"') {
    auto length = quoted_length(local, "quoted local part", false);
    if (!length) {
      return std::move(length).error();
    }
    // Something follows the closing quote: "a"b has a quoted length of 3 but a size of 4, and the
    // b is reported.
    if (*length != local.size()) {
      return invalid_char(local[*length], "local part");
    }
  } else if (auto checked = check_dot_atom_local(local); !checked) {
    return checked;
  }
  // Counts the text as written, quotes and backslashes included.
  if (local.size() > kMaxLocalPart) {
    return Error("local part longer than 64 characters");
  }
  return {};
}

Result<void> check_label(std::string_view label) {
  // Reached for a leading, trailing or doubled dot, as in "a..b".
  if (label.empty()) {
    return Error("empty label in domain");
  }
  if (label.size() > kMaxLabel) {
    return Error("domain label longer than 63 characters");
  }
  const auto* bad =
      std::find_if(label.begin(), label.end(), [](char c) { return !is_alnum(c) && c != '-'; });
  if (bad != label.end()) {
    return invalid_char(*bad, "domain");
  }
  if (label.front() == '-' || label.back() == '-') {
    return Error("domain label starts or ends with '-'");
  }
  return {};
}

bool is_ip_literal(std::string_view inner) {
  constexpr std::string_view kV6 = "IPv6:";
  int family = AF_INET;
  // A bare "IPv6:" is not longer than the tag, so it stays with IPv4 and fails on its first
  // letter.
  if (inner.size() > kV6.size() && starts_with_ascii_nocase(inner, kV6)) {
    family = AF_INET6;
    inner.remove_prefix(kV6.size());
  }
  // inet_pton reads up to the first NUL, so anything after one would pass
  // unchecked: only what an address literal can hold goes to it.
  if (inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return false;
  }
  std::array<unsigned char, sizeof(in6_addr)> buffer{};
  // The view ends before the "]" but has no NUL there, and inet_pton needs one.
  const std::string nul_terminated(inner);
  return inet_pton(family, nul_terminated.c_str(), buffer.data()) == 1;
}

Result<void> check_domain(std::string_view domain) {
  if (domain.empty()) {
    return Error("empty domain");
  }
  if (domain.front() == '[') {
    // A lone "[" already fails the test of its last character, so size() - 2 is computed only for
    // two characters or more.
    if (domain.back() != ']' || !is_ip_literal(domain.substr(1, domain.size() - 2))) {
      return Error("invalid address literal in domain");
    }
    return {};
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    // For the last label dot is npos, and substr cuts the huge length down to what is left. After
    // a trailing dot start equals the size, which gives an empty label and thus an error.
    if (auto checked = check_label(domain.substr(start, dot - start)); !checked) {
      return checked;
    }
    if (dot == std::string_view::npos) {
      return {};
    }
    start = dot + 1;
  }
}

// Where the local part ends: after its closing quote, or at the first "@".
std::size_t local_part_end(std::string_view text) {
  if (text.front() == '"') {
    auto length = quoted_length(text, "", false);
    if (length) {
      return *length;
    }
  }
  return text.find('@');
}

// The length equals the size of the text when there is no "<".
struct Phrase {
  std::string decoded;
  std::size_t length = 0;  // of the text up to the "<"
};

// Reads the display name in front of "<": atoms (with the dots people write
// in names) and quoted strings, separated by blanks.
Result<Phrase> parse_phrase(std::string_view text) {
  Phrase phrase;
  std::size_t i = 0;
  while (i < text.size() && text[i] != '<') {
    const char c = text[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    // Words are joined by one blank, whatever stood between them: two blanks become one, and a
    // quoted string directly after an atom gets one.
    if (!phrase.decoded.empty()) {
      phrase.decoded += ' ';
    }
    if (c == '"') {
      auto length = quoted_length(text.substr(i), "display name", true);
      if (!length) {
        return std::move(length).error();
      }
      // Walks the inside of the quotes; at a backslash it moves on and copies the character behind
      // it. quoted_length has made sure that there is one.
      for (std::size_t j = i + 1; j + 1 < i + *length; ++j) {
        j += text[j] == '\\' ? 1 : 0;
        phrase.decoded += text[j];
      }
      i += *length;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() &&
           (is_atext(text[i]) || text[i] == '.' || static_cast<unsigned char>(text[i]) >= 0x80U)) {
      ++i;
    }
    // Nothing was consumed, as with a comma. Without this return the outer loop would stay at the
    // same place for ever.
    if (i == start) {
      return invalid_char(c, "display name");
    }
    phrase.decoded.append(text.substr(start, i - start));
  }
  // Bytes from 0x80 up were taken one by one above, so whether they form whole characters is
  // checked only now.
  if (!is_valid_utf8(phrase.decoded)) {
    return Error("display name is not valid UTF-8");
  }
  phrase.length = i;
  return phrase;
}

Result<Mailbox> parse_name_addr(std::string_view text) {
  auto phrase = parse_phrase(text);
  if (!phrase) {
    return std::move(phrase).error();
  }
  // Without this check the substr below would start past the end and throw.
  if (phrase->length == text.size()) {
    return Error("missing '<'");
  }
  const std::string_view rest = text.substr(phrase->length + 1);
  // Takes the last ">", since a quoted local part may hold one itself, as in <"a>b"@example.org>.
  const std::size_t close = rest.rfind('>');
  if (close != rest.size() - 1) {
    return Error("text after '>'");
  }
  auto address = parse_address(rest.substr(0, close));
  if (!address) {
    return std::move(address).error();
  }
  Mailbox mailbox{.display_name = std::nullopt, .address = std::move(*address)};
  if (!phrase->decoded.empty()) {
    mailbox.display_name = std::move(phrase->decoded);
  }
  return mailbox;
}

// Returns a pointer into the text, or null when there is no control character.
const char* find_control(std::string_view text) {
  const auto* found = std::find_if(text.begin(), text.end(), is_control);
  return found == text.end() ? nullptr : found;
}

}  // namespace

Result<std::string> parse_address(std::string_view text) {
  // Also protects local_part_end, which reads the first character.
  if (text.empty()) {
    return Error("empty address");
  }
  if (text.find('@') == std::string_view::npos) {
    return Error("missing '@'");
  }
  if (text.size() > kMaxAddress) {
    return Error("address longer than 254 characters");
  }
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80U; })) {
    return Error("non-ASCII character in address");
  }
  const std::size_t end = local_part_end(text);
  // The only "@" may lie inside the quotes: "a@b" has its end at the size of the text, so the "@"
  // is missing after all. With "a"b@c the end is at the b, which is reported.
  if (end >= text.size() || text[end] != '@') {
    return end >= text.size() ? Error("missing '@'") : invalid_char(text[end], "local part");
  }
  if (auto local = check_local(text.substr(0, end)); !local) {
    return std::move(local).error();
  }
  if (auto domain = check_domain(text.substr(end + 1)); !domain) {
    return std::move(domain).error();
  }
  return std::string(text);
}

Result<Mailbox> parse_mailbox(std::string_view text) {
  if (const char* c = find_control(text); c != nullptr) {
    return Error(fmt::format("control character {} in mailbox", describe(*c)));
  }
  // No bare address can end in ">", because neither a domain label nor an address literal does.
  if (!text.empty() && text.back() == '>') {
    return parse_name_addr(text);
  }
  auto address = parse_address(text);
  if (!address) {
    // Looked at only after a failure, since a "<" is valid inside a quoted local part, as in
    // "a<b"@example.org.
    if (text.find('<') != std::string_view::npos) {
      return Error("missing '>'");
    }
    return std::move(address).error();
  }
  return Mailbox{.display_name = std::nullopt, .address = std::move(*address)};
}

}  // namespace siteward
