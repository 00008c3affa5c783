#pragma once

#include <string>

namespace siteward {

// The result of probing one URL.
struct CheckOutcome {
  bool online = false;
  std::string detail;  // one line saying how the probe ended

  bool operator==(const CheckOutcome&) const = default;
};

}  // namespace siteward
