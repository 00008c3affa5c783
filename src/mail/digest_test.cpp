/*
 * Checks the three digest functions on values built in memory, with a fixed detection time so that
 * the expected text can be written out in full. The grouping and subject tests run tables of
 * cases, while the text test compares one whole mail, byte for byte.
 */
#include "mail/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace siteward {
namespace {

using std::chrono::minutes;

// 2025-03-01T08:15:42Z.
const UtcTime kDetected = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) +
                          std::chrono::hours(8) + minutes(15) + std::chrono::seconds(42);

// Entries differ in kind and outage start alone; a test that needs other values overwrites the
// fields afterwards. The expected text further down repeats the values set here, so both must
// change together.
DigestEntry entry(std::string kind, std::optional<UtcTime> down_since = std::nullopt) {
  return DigestEntry{.kind = std::move(kind),
                     .name = "Shop",
                     .url = "https://shop.test/",
                     .subject = "Shop down",
                     .detail = "HEAD returned HTTP 503",
                     .detected = kDetected,
                     .down_since = down_since};
}

TEST(DigestTest, GroupsBySetOfAddresses) {
  struct Case {
    std::vector<std::vector<std::string>> recipients;
    std::vector<std::vector<std::size_t>> groups;
  };
  // The rows cover no alerts at all, one alert, a group whose alerts are not adjacent, lists that
  // differ in order and repetition, and overlapping sets: {b} and {a, b} share an address but stay
  // apart, because the whole set has to match.
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"a@x"}}, {{0}}},
      {{{"a@x"}, {"b@x"}, {"a@x"}}, {{0, 2}, {1}}},
      {{{"a@x", "b@x"}, {"b@x", "a@x"}, {"a@x", "b@x", "a@x"}}, {{0, 1, 2}}},
      {{{"b@x"}, {"a@x", "b@x"}, {"b@x"}, {"a@x"}}, {{0, 2}, {1}, {3}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_by_recipients(c.recipients), c.groups)
        << ::testing::PrintToString(c.recipients);
  }
}

TEST(DigestTest, SubjectCountsEachKindInAFixedOrder) {
  struct Case {
    std::vector<std::string> kinds;
    std::string subject;
  };
  // Kinds are given out of the subject's order on purpose: "online" before "reminder" must still
  // come out as still down, then back up. The last two rows hold the singular and the plural of
  // the certificate wording.
  const std::vector<Case> cases = {
      {{"down", "online", "down", "down"}, "siteward: 3 down, 1 back up"},
      {{"online", "reminder", "certificate"},
       "siteward: 1 still down, 1 back up, 1 certificate warning"},
      {{"certificate", "certificate", "reminder", "reminder"},
       "siteward: 2 still down, 2 certificate warnings"},
  };
  for (const Case& c : cases) {
    // Sized up front because transform overwrites existing elements and does not append.
    std::vector<DigestEntry> entries(c.kinds.size());
    std::ranges::transform(c.kinds, entries.begin(),
                           [](const std::string& kind) { return entry(kind); });
    EXPECT_EQ(digest_subject(entries), c.subject);
  }
}

TEST(DigestTest, TextListsEveryAlertWithItsOutage) {
  // With detection at 08:15:42, 125 minutes earlier is 06:10:42 and reads "2 h 5 min"; 90 minutes
  // earlier is 06:45:42 and reads "1 h 30 min". The first and last entries have no start, so their
  // blocks end at the Reason line.
  std::vector<DigestEntry> entries = {entry("down"), entry("online", kDetected - minutes(125)),
                                      entry("reminder", kDetected - minutes(90)),
                                      entry("certificate")};
  // The second entry gets its own name, URL, subject and detail, so a block that took a field from
  // a neighbour would show.
  entries[1].name = "Blog";
  entries[1].url = "http://blog.test/";
  entries[1].subject = "Blog is back";
  entries[1].detail = "HEAD returned HTTP 200 OK";
  entries[3].subject = "Certificate of shop.test expires in 5 hours";
  entries[3].detail = "The certificate of shop.test expires in 5 hours.";
  EXPECT_EQ(digest_text(entries),
            "4 alerts this cycle:\n"
            "\n"
            "down: Shop\n"
            "  URL: https://shop.test/\n"
            "  Subject: Shop down\n"
            "  Detected: 2025-03-01T08:15:42+00:00\n"
            "  Reason: HEAD returned HTTP 503\n"
            "\n"
            "back up: Blog\n"
            "  URL: http://blog.test/\n"
            "  Subject: Blog is back\n"
            "  Detected: 2025-03-01T08:15:42+00:00\n"
            "  Reason: HEAD returned HTTP 200 OK\n"
            "  Outage: 2 h 5 min (down since 2025-03-01T06:10:42+00:00)\n"
            "\n"
            "still down: Shop\n"
            "  URL: https://shop.test/\n"
            "  Subject: Shop down\n"
            "  Detected: 2025-03-01T08:15:42+00:00\n"
            "  Reason: HEAD returned HTTP 503\n"
            "  Down since: 2025-03-01T06:45:42+00:00 (1 h 30 min)\n"
            "\n"
            "certificate: Shop\n"
            "  URL: https://shop.test/\n"
            "  Subject: Certificate of shop.test expires in 5 hours\n"
            "  Detected: 2025-03-01T08:15:42+00:00\n"
            "  Reason: The certificate of shop.test expires in 5 hours.\n");
}

}  // namespace
}  // namespace siteward
