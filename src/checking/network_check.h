#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "checking/ordered_probes.h"
#include "checking/outcome.h"
#include "common/error.h"

// Whether this machine's own network works, told by reference sites probed
// before the targets: when none of them answers, every target would look
// down, and a cycle that decided on that would mail a false alarm for each.
namespace siteward {

struct ReferenceOutcome {
  std::string url;
  CheckOutcome outcome;

  bool operator==(const ReferenceOutcome&) const = default;
};

// Whether a reference's probe proves that the network works: it got an HTTP
// answer, whatever its status (a 503 came over the network too). A refused
// connection, a time-out, a failed name lookup or TLS handshake prove
// nothing: a refusal may come from this machine (its firewall, or nothing
// listening on a loopback address) as well as from the far end, and the
// others are what a broken network looks like.
[[nodiscard]] bool reference_answered(const CheckOutcome& outcome);

struct NetworkVerdict {
  bool up = true;
  // When down, each reference with why it failed, for the log:
  // "https://a/ (HEAD: Timeout was reached), https://b/ (…)".
  std::string failures{};

  bool operator==(const NetworkVerdict&) const = default;
};

// Up as soon as one reference answered. Otherwise a reference that failed
// for lack of a local resource (descriptors, memory) is no verdict on the
// network: that is the error, as for a target. Else down.
[[nodiscard]] Result<NetworkVerdict> judge_network(std::span<const ReferenceOutcome> references);

// Probes every reference at once with `prober`; once one answers, the others
// are cancelled. Returns the outcomes of the probes that ended on their own,
// in the order of `urls`.
asio::awaitable<std::vector<ReferenceOutcome>> probe_references(std::span<const std::string> urls,
                                                                std::uint8_t retries,
                                                                Prober& prober);

}  // namespace siteward
