#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace siteward {

// The result of probing one URL.
struct CheckOutcome {
  bool online = false;
  std::string detail;  // one line saying how the probe ended
};

}  // namespace siteward
