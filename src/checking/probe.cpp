/*
 * Runs one probe as a loop of attempts: the URL's scheme picks the attempt function once, and the
 * loop repeats it until an outcome is up, a local failure or a stop request ends it, or the
 * attempts run out. Pauses go through the Sleeper, so the loop itself knows no clock.
 */
#include "checking/probe.h"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/curl_driver.h"

namespace siteward {

namespace {

constexpr unsigned kMaxAttempts = 255;

}  // namespace

asio::awaitable<void> TimerSleeper::sleep(std::chrono::milliseconds duration) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  // Takes the wait's error, such as that of a cancelled timer, which use_awaitable alone would
  // throw out of sleep.
  asio::error_code ignored;
  auto token = asio::redirect_error(asio::use_awaitable, ignored);
  co_await timer.async_wait(token);
}

SchemeProber::SchemeProber(ProbeContext context, Sleeper& sleeper, std::span<const ProbeKind> kinds)
    : context_(context), sleeper_(sleeper), kinds_(kinds) {}

asio::awaitable<CheckOutcome> SchemeProber::check(std::string_view url, const ResponseCheck& check,
                                                  std::uint8_t retries) {
  const ProbeAttempt attempt = probe_kind_for(url, kinds_).attempt;
  // Widened before adding, so 255 retries give 256, which the cap brings to 255.
  const unsigned attempts = std::min(kMaxAttempts, static_cast<unsigned>(retries) + 1);
  CheckOutcome outcome;
  for (unsigned tried = 1; tried <= attempts; ++tried) {
    outcome = co_await attempt(context_, url, check);
    if (outcome.online) {
      break;
    }
    if (!outcome.local_failure.empty()) {
      break;  // a local failure is no verdict, and retrying soon rarely mends it
    }
    if (co_await stop_requested()) {
      break;  // the outcome goes nowhere
    }
    // No pause follows the last attempt: 2 retries mean 3 attempts and 2 pauses.
    if (tried < attempts) {
      co_await sleeper_.sleep(kRetryPause);
    }
  }
  co_return outcome;
}

}  // namespace siteward
