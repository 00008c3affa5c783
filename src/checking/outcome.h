#pragma once

#include <string>

namespace siteward {

// The result of probing one URL.
struct CheckOutcome {
  bool online = false;
  std::string detail;  // one line saying how the probe ended
  // Why its failed requests failed, in libcurl's words, for the log only:
  // "HEAD: Could not resolve host: example.com; GET: …". Empty when no
  // request failed.
  std::string cause{};

  bool operator==(const CheckOutcome&) const = default;
};

}  // namespace siteward
