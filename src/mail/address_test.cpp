/*
 * Runs parse_address() and parse_mailbox() over tables of texts and compares the parsed parts, or
 * the whole one-line error, with what each row expects. Bare addresses are covered first, then
 * mailboxes, which may carry a display name around an address in angle brackets. The tests share
 * no state, so their order does not matter. Expected reasons are compared in full, so rewording an
 * error in the parser means changing the rows here.
 */
#include "mail/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace siteward {
namespace {

TEST(AddressTest, AcceptsBareAddresses) {
  // Exactly at the limit for a local part: 64 characters pass here, while the next test has 65
  // refused. The label below sits at its own limit of 63 in the same way.
  const std::string long_local(64, 'a');
  const std::string label(63, 'b');
  // 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254 octets, the longest allowed.
  const std::string longest = long_local + "@" + label + "." + label + "." + std::string(61, 'c');
  for (const std::string& text : {
           std::string("alerts@example.com"),
           std::string("first.last+tag@mail.example.co.uk"),
           std::string("!#$%&'*+-/=?^_`{|}~@example.com"),
           std::string("user@localhost"),
           std::string("\"john doe\"@example.com"),
           std::string(R"("a\"b@c"@example.com)"),
           std::string("ops@[127.0.0.1]"),
           std::string("ops@[IPv6:::1]"),
           std::string("x@a-b.c9"),
           long_local + "@example.com",
           longest,
       }) {
    auto parsed = parse_address(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().one_line();
    // The address comes back exactly as written: quotes and backslashes of a quoted local part are
    // kept, not resolved.
    EXPECT_EQ(*parsed, text);
  }
}

TEST(AddressTest, RejectsWithReason) {
  const std::string label(63, 'b');
  struct Case {
    // Held as std::string because two rows contain NUL bytes. Those rows pass their length
    // explicitly (18 and 28), since a plain literal would end at the first NUL and the tail would
    // never reach the parser.
    std::string text;
    const char* reason;
  };
  // Rows also pin which fault is reported. An '@' inside quotes does not separate the parts, so
  // "a@b" in quotes has none, and a second bare '@' is blamed on the domain. In the last row 64 +
  // 1 + 63 + 1 + 63 + 1 + 62 = 255, so only the total length is over its limit.
  const std::vector<Case> cases = {
      {"", "empty address"},
      {"foo", "missing '@'"},
      {"\"a@b\"", "missing '@'"},
      {"@example.com", "empty local part"},
      {"a@", "empty domain"},
      {"a b@example.com", "invalid character ' ' in local part"},
      {"Alerts <a@example.com>", "invalid character ' ' in local part"},
      {".a@example.com", "local part starts or ends with '.'"},
      {"a.@example.com", "local part starts or ends with '.'"},
      {"a..b@example.com", "consecutive dots in local part"},
      {"\"ab@example.com", "unterminated quoted string in quoted local part"},
      {"\"a\"b@example.com", "invalid character 'b' in local part"},
      {"\"a\rb\"@example.com", "invalid character U+000D in quoted local part"},
      {"a\n@example.com", "invalid character U+000A in local part"},
      {"a@b@example.com", "invalid character '@' in domain"},
      {"a@example..com", "empty label in domain"},
      {"a@example.com.", "empty label in domain"},
      {"a@-example.com", "domain label starts or ends with '-'"},
      {"a@exa_mple.com", "invalid character '_' in domain"},
      {"a@example.com\r\nBcc: x@y.z", "invalid character U+000D in domain"},
      {"a@[999.0.0.1]", "invalid address literal in domain"},
      {"a@[127.0.0.1", "invalid address literal in domain"},
      // The address parser of the C library stops at a NUL: what follows it
      // must still be checked.
      {std::string("ops@[IPv6:::\0\0\0\n1]", 18), "invalid address literal in domain"},
      {std::string("ops@[127.0.0.1\0\r\nBcc: x@y.z]", 28), "invalid address literal in domain"},
      {"j\xC3\xBCrgen@example.com", "non-ASCII character in address"},
      {std::string(65, 'a') + "@example.com", "local part longer than 64 characters"},
      {"a@" + std::string(64, 'b') + ".com", "domain label longer than 63 characters"},
      {std::string(64, 'a') + "@" + label + "." + label + "." + std::string(62, 'c'),
       "address longer than 254 characters"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_address(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().one_line(), c.reason) << c.text;
  }
}

TEST(AddressTest, ParsesMailboxes) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
    const char* address;
  };
  // Unquoted names have runs of spaces reduced to one and need no space before '<'. Quoted names
  // lose their quotes and backslashes, and a '<' inside them does not open the address. UTF-8 is
  // allowed in the name, though not in the address.
  const std::vector<Case> cases = {
      {"ops@example.com", std::nullopt, "ops@example.com"},
      {"Ops Team <ops@example.com>", "Ops Team", "ops@example.com"},
      {"Ops   Team<ops@example.com>", "Ops Team", "ops@example.com"},
      {"<ops@example.com>", std::nullopt, "ops@example.com"},
      {"John Q. Public <jqp@example.com>", "John Q. Public", "jqp@example.com"},
      {R"("Doe; \"J\" <x>" <jd@example.com>)", "Doe; \"J\" <x>", "jd@example.com"},
      {"J\xC3\xBCrgen M\xC3\xBCller <jm@example.com>", "J\xC3\xBCrgen M\xC3\xBCller",
       "jm@example.com"},
      {"\"\xE6\x97\xA5\xE6\x9C\xAC\" <n@example.com>", "\xE6\x97\xA5\xE6\x9C\xAC", "n@example.com"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_mailbox(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().one_line();
    // Compares optionals, so a name that is absent and a name that is empty count as different.
    EXPECT_EQ(parsed->display_name, c.name) << c.text;
    EXPECT_EQ(parsed->address, c.address) << c.text;
  }
}

TEST(AddressTest, RejectsMailboxesWithReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Control characters are looked for in the whole text first, which is why a trailing newline is
  // reported "in mailbox" and not "in domain". Text without any bracket is read as a bare address,
  // so a list joined with ';' fails in the domain.
  const std::vector<Case> cases = {
      {"Ops <ops@example.com", "missing '>'"},
      {"Ops ops@example.com>", "invalid character '@' in display name"},
      {"Ops Team>", "invalid character '>' in display name"},
      {"Ops <ops@example.com> x", "missing '>'"},
      {"Ops <ops@example.com>>", "invalid character '>' in domain"},
      {"Ops <foo>", "missing '@'"},
      {"Ops, Team <ops@example.com>", "invalid character ',' in display name"},
      {"Ops\r\nBcc: x@example.com <ops@example.com>", "control character U+000D in mailbox"},
      {"ops@example.com\n", "control character U+000A in mailbox"},
      {"\"Ops <ops@example.com>", "unterminated quoted string in display name"},
      {"Op\xFFs <ops@example.com>", "display name is not valid UTF-8"},
      {"a@example.com; b@example.com", "invalid character ';' in domain"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_mailbox(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().one_line(), c.reason) << c.text;
  }
}

}  // namespace
}  // namespace siteward
