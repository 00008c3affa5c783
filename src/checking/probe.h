#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "checking/http_client.h"
#include "checking/outcome.h"
#include "targets/response_check.h"

namespace siteward {

// The fixed pause between two attempts of one probe.
inline constexpr std::chrono::seconds kRetryPause{2};

// Waits between attempts. The real one is a timer of the running executor;
// tests put in one that only records the pauses.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

class TimerSleeper : public Sleeper {
 public:
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;
};

// The probe operations never fail: every failure is a down outcome whose
// detail says what happened. `url` and `check` must stay valid until they
// return. Without a `check`, the default one: 200 to 399 is up.

// One GET request; `fallback_reason` says why HEAD was not enough.
asio::awaitable<CheckOutcome> check_get(HttpClient& client, std::string_view url,
                                        std::string_view fallback_reason);
asio::awaitable<CheckOutcome> check_get(HttpClient& client, std::string_view url,
                                        std::string_view fallback_reason,
                                        const ResponseCheck& check);

// One attempt: HEAD, then GET after a failed HEAD or a 405; the statuses
// that `check` accepts are up. A check with Expect or Expect not texts sends
// one GET instead, reads at most kBodyLimit bytes of its decoded body and is
// down with "GET returned HTTP 200 OK; expected text not found" (or "…
// within the first 1 MiB", or "…; unexpected text found").
asio::awaitable<CheckOutcome> check_once(HttpClient& client, std::string_view url);
asio::awaitable<CheckOutcome> check_once(HttpClient& client, std::string_view url,
                                         const ResponseCheck& check);

// Up to `retries` + 1 attempts (at most 255), `kRetryPause` apart, until one
// is up; the outcome of the first up attempt, or else of the last. An up
// attempt that took longer than the check's Slow threshold says how long. Cancelled
// (asio's terminal cancellation), it ends at once with a meaningless outcome.
asio::awaitable<CheckOutcome> check_with_retries(HttpClient& client, std::string_view url,
                                                 std::uint8_t retries);
asio::awaitable<CheckOutcome> check_with_retries(HttpClient& client, std::string_view url,
                                                 std::uint8_t retries, Sleeper& sleeper);
asio::awaitable<CheckOutcome> check_with_retries(HttpClient& client, std::string_view url,
                                                 const ResponseCheck& check, std::uint8_t retries);
asio::awaitable<CheckOutcome> check_with_retries(HttpClient& client, std::string_view url,
                                                 const ResponseCheck& check, std::uint8_t retries,
                                                 Sleeper& sleeper);

}  // namespace siteward
