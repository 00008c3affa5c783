#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"

namespace siteward {

// The leaf certificate of the verified chain that a request's final TLS
// connection used: the origin's, never a proxy's.
struct PeerCertificate {
  std::string host;  // as the final URL names it, lower case; an IPv6 address in brackets
  unsigned port = 443;
  UtcTime not_after;
  std::string issuer;  // the issuer's distinguished name, RFC 2253 style

  bool operator==(const PeerCertificate&) const = default;
};

// The result of probing one URL.
struct CheckOutcome {
  bool online = false;
  std::string detail;  // one line saying how the probe ended
  // Why its failed requests failed, in libcurl's words, for the log only:
  // "HEAD: Could not resolve host: example.com; GET: …". Empty when no
  // request failed.
  std::string cause{};
  // For an https URL that got an answer: the certificates of the https
  // hosts that answered, redirects included, in the order they did.
  std::vector<PeerCertificate> certificates{};
  // Set when a request failed because this machine ran out of a resource
  // (descriptors, memory): e.g. "Too many open files". Such an outcome says
  // nothing about the target.
  std::string local_failure{};
  // How long the final attempt took, its HEAD and any GET after it; the
  // pauses and attempts before it are not counted.
  std::chrono::nanoseconds response_time{};
  // Whether a server gave an HTTP answer, of any status, to a request of the
  // attempt that stands: proof that the network on the way works, whatever
  // the target's own health.
  bool answered = false;

  bool operator==(const CheckOutcome&) const = default;
};

}  // namespace siteward
