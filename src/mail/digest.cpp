/*
 * Turns the alerts of one cycle into digest mails: which alerts share a mail, how the subject
 * counts them and how the body lists them. Subject and body take their wording from one table,
 * which the subject walks from top to bottom and the body searches by kind. The functions keep no
 * state between calls.
 */
#include "mail/digest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace siteward {
namespace {

struct KindWords {
  std::string_view kind;
  std::string_view label;     // in the body
  std::string_view singular;  // in the subject, after the count
  std::string_view plural;
};

// The subject's order: what needs doing first comes first.
constexpr std::array<KindWords, 4> kKinds = {{
    {"down", "down", "down", "down"},
    {"reminder", "still down", "still down", "still down"},
    {"online", "back up", "back up", "back up"},
    {"certificate", "certificate", "certificate warning", "certificate warnings"},
}};

// Null for a kind the table does not hold; otherwise a pointer into the static table, so it stays
// valid.
const KindWords* words_of(std::string_view kind) {
  const auto* found = std::ranges::find(kKinds, kind, &KindWords::kind);
  return found == kKinds.end() ? nullptr : found;
}

// Sorting has to come first, since std::unique drops neighbouring duplicates. Entries are compared
// as plain text, so "a@x" and "A <a@x>" count as two.
std::vector<std::string> address_set(std::vector<std::string> recipients) {
  std::ranges::sort(recipients);
  recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());
  return recipients;
}

std::string outage_line(const DigestEntry& entry) {
  if (!entry.down_since) {
    return "";
  }
  const std::string since = format_rfc3339(*entry.down_since, UtcOffset::plus_zero);
  const std::string length = format_duration(*entry.down_since, entry.detected);
  // "online" ends an outage, so its length leads; for the other kinds the outage is still running
  // and its start leads.
  if (entry.kind == "online") {
    return fmt::format("  Outage: {} (down since {})\n", length, since);
  }
  return fmt::format("  Down since: {} ({})\n", since, length);
}

std::string entry_block(const DigestEntry& entry) {
  const KindWords* words = words_of(entry.kind);
  // A kind without a row is shown under its own text, whereas digest_subject leaves it out of the
  // counts.
  const std::string_view label = words == nullptr ? std::string_view(entry.kind) : words->label;
  return fmt::format("{}: {}\n  URL: {}\n  Subject: {}\n  Detected: {}\n  Reason: {}\n{}", label,
                     entry.name, entry.url, entry.subject,
                     format_rfc3339(entry.detected, UtcOffset::plus_zero), entry.detail,
                     outage_line(entry));
}

}  // namespace

std::vector<std::vector<std::size_t>> group_by_recipients(
    const std::vector<std::vector<std::string>>& recipients) {
  std::vector<std::vector<std::size_t>> groups;
  std::map<std::vector<std::string>, std::size_t> group_of;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    // groups.size() is read before the new group is appended, so it is the index that group will
    // get. For {a}, {b}, {a} the map yields 0, 1 and again 0, giving {0, 2} and {1}.
    const auto [found, added] = group_of.try_emplace(address_set(recipients[i]), groups.size());
    if (added) {
      groups.emplace_back();
    }
    groups[found->second].push_back(i);
  }
  return groups;
}

std::string digest_subject(const std::vector<DigestEntry>& entries) {
  std::vector<std::string> counts;
  for (const KindWords& words : kKinds) {
    // Walking the table rather than the entries fixes the order of the counts, whatever order the
    // alerts came in.
    const auto n = std::ranges::count(entries, words.kind, &DigestEntry::kind);
    if (n > 0) {
      counts.push_back(fmt::format("{} {}", n, n == 1 ? words.singular : words.plural));
    }
  }
  return fmt::format("siteward: {}", fmt::join(counts, ", "));
}

std::string digest_text(const std::vector<DigestEntry>& entries) {
  std::string text = fmt::format("{} alerts this cycle:\n", entries.size());
  for (const DigestEntry& entry : entries) {
    text += '\n';  // appended apart: g++ 12 at -O3 takes "\n" + block for an overlapping copy
    text += entry_block(entry);
  }
  return text;
}

}  // namespace siteward
