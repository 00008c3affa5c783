#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"

namespace siteward {

// One alert of a cycle, as a digest mail lists it.
struct DigestEntry {
  std::string kind;  // "down", "online", "reminder" or "certificate"
  std::string name;  // the monitor target's
  std::string url;
  std::string subject;  // the subject the alert would have had on its own
  std::string detail;   // the probe's outcome, or what the certificate warning says
  UtcTime detected;
  std::optional<UtcTime> down_since{};  // known for a confirmed or reminded outage
};

// The alerts of one cycle for one set of recipients, in file order.
struct Digest {
  std::vector<std::string> recipients;  // as the first alert names them
  std::vector<DigestEntry> entries;
  UtcTime date;
};

// Which alerts go into one mail: the indexes of `recipients` (one list per
// alert, in order) grouped by the set of addresses each names, so order and
// repetition within a list do not matter. Groups come in the order of their
// first alert, and each keeps its alerts in order.
[[nodiscard]] std::vector<std::vector<std::size_t>> group_by_recipients(
    const std::vector<std::vector<std::string>>& recipients);

// "siteward: 3 down, 1 back up": a count for each kind present, in the order
// down, still down, back up, certificate warnings.
[[nodiscard]] std::string digest_subject(const std::vector<DigestEntry>& entries);

// The text of a digest mail: a first line with the count, then one block per
// entry with its kind, target name, URL, own subject, detection time, detail
// and, where known, the outage's start and length.
[[nodiscard]] std::string digest_text(const std::vector<DigestEntry>& entries);

}  // namespace siteward
