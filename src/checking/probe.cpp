#include "checking/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "checking/http_status.h"
#include "common/curl_driver.h"

namespace siteward {

namespace {

constexpr unsigned kMaxAttempts = 255;

bool is_up(unsigned status) { return status >= 200 && status <= 399; }

CheckOutcome judged(std::string_view request, const HttpReply& reply) {
  const unsigned status = *reply.status;
  return {.online = is_up(status),
          .detail = fmt::format("{} returned HTTP {}", request, status_text(status)),
          .certificates = reply.certificates,
          .answered = true};
}

std::string joined_causes(std::string_view first, std::string_view second) {
  if (first.empty() || second.empty()) {
    return std::string(first.empty() ? second : first);
  }
  return fmt::format("{}; {}", first, second);
}

}  // namespace

asio::awaitable<void> TimerSleeper::sleep(std::chrono::milliseconds duration) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  asio::error_code ignored;
  auto token = asio::redirect_error(asio::use_awaitable, ignored);
  co_await timer.async_wait(token);
}

asio::awaitable<CheckOutcome> check_get(HttpClient& client, std::string_view url,
                                        std::string_view fallback_reason) {
  const HttpReply reply = co_await client.send(HttpMethod::get, url);
  if (reply.status) {
    co_return judged(fmt::format("GET after {}", fallback_reason), reply);
  }
  co_return CheckOutcome{
      .online = false,
      .detail = fmt::format("GET request failed after {}: {}", fallback_reason, reply.error),
      .cause = fmt::format("GET: {}", reply.cause),
      .local_failure = reply.local_failure};
}

namespace {

asio::awaitable<CheckOutcome> check_head_then_get(HttpClient& client, std::string_view url) {
  const HttpReply reply = co_await client.send(HttpMethod::head, url);
  if (reply.status && *reply.status != 405) {
    co_return judged("HEAD", reply);
  }
  if (!reply.local_failure.empty()) {
    co_return CheckOutcome{.online = false,
                           .detail = fmt::format("HEAD request failed: {}", reply.error),
                           .cause = fmt::format("HEAD: {}", reply.cause),
                           .local_failure = reply.local_failure};
  }
  const std::string reason =
      reply.status ? "HEAD not allowed" : fmt::format("HEAD request failed: {}", reply.error);
  CheckOutcome outcome = co_await check_get(client, url, reason);
  const std::string head_cause = reply.status ? "" : fmt::format("HEAD: {}", reply.cause);
  outcome.cause = joined_causes(head_cause, outcome.cause);
  outcome.answered = outcome.answered || reply.status.has_value();  // a 405 is an answer too
  co_return outcome;
}

}  // namespace

asio::awaitable<CheckOutcome> check_once(HttpClient& client, std::string_view url) {
  const auto started = std::chrono::steady_clock::now();
  CheckOutcome outcome = co_await check_head_then_get(client, url);
  outcome.response_time = std::chrono::steady_clock::now() - started;
  co_return outcome;
}

asio::awaitable<CheckOutcome> check_with_retries(HttpClient& client, std::string_view url,
                                                 std::uint8_t retries) {
  TimerSleeper sleeper;
  co_return co_await check_with_retries(client, url, retries, sleeper);
}

asio::awaitable<CheckOutcome> check_with_retries(HttpClient& client, std::string_view url,
                                                 std::uint8_t retries, Sleeper& sleeper) {
  const unsigned attempts = std::min(kMaxAttempts, static_cast<unsigned>(retries) + 1);
  CheckOutcome outcome;
  for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
    outcome = co_await check_once(client, url);
    if (outcome.online || !outcome.local_failure.empty()) {
      break;  // a local failure is no verdict, and retrying soon rarely mends it
    }
    if (co_await stop_requested()) {
      break;  // the outcome goes nowhere
    }
    if (attempt < attempts) {
      co_await sleeper.sleep(kRetryPause);
    }
  }
  co_return outcome;
}

}  // namespace siteward
