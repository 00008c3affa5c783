#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

#include "checking/outcome.h"
#include "checking/probe_kind.h"
#include "targets/response_check.h"

// The HTTP kind (http and https URLs): one attempt over the run's HTTP client.
namespace siteward {

// One attempt: HEAD, then GET after a failed HEAD or a 405; the statuses
// that `check` accepts are up (without a Status list, 200 to 399). A check
// with Expect or Expect not texts sends one GET instead, reads at most
// kBodyLimit bytes of its decoded body and is down with "GET returned HTTP
// 200 OK; expected text not found" (or "… within the first 1 MiB", or "…;
// unexpected text found"). An up attempt that took longer than the check's
// Slow threshold says how long. The contract is ProbeAttempt's.
asio::awaitable<CheckOutcome> http_attempt(ProbeContext& context, std::string_view url,
                                           const ResponseCheck& check);

}  // namespace siteward
