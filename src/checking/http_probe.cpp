/*
 * Turns one attempt at a URL into a CheckOutcome and times it. A check that reads the body goes
 * out as one GET, searched while it arrives; any other check sends a HEAD first and falls back to
 * GET. Both routes judge a reply that has a status by that status and turn a reply without one
 * into a failure with its cause. Response time and slowness are added last, over whatever route
 * ran.
 */
#include "checking/http_probe.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "checking/body_search.h"
#include "checking/http_client.h"
#include "checking/http_status.h"

namespace siteward {

namespace {

// `reply.status` must hold a value: it is dereferenced unchecked, so callers test it first. The
// cause stays empty, since a server that answered is no failed request, even when its status is
// down.
CheckOutcome judged(std::string_view request, const HttpReply& reply, const ResponseCheck& check) {
  const unsigned status = *reply.status;
  return {.online = check.accepts(status),
          .detail = fmt::format("{} returned HTTP {}", request, status_text(status)),
          .certificates = reply.certificates,
          .answered = true};
}

// A GET whose status passed, judged by its body as well: a read that failed
// before the texts decided the check says why.
CheckOutcome judged_with_body(const HttpReply& reply, const ResponseCheck& check,
                              const BodySearch& search) {
  CheckOutcome outcome = judged("GET", reply, check);
  // A refused status ends the judgement, so a 503 whose body holds the expected text is down with
  // the status alone as its detail.
  if (!outcome.online) {
    return outcome;
  }
  // A read error counts only while the search is undecided. If the text turned up before the
  // connection broke, the verdict stands and the error is dropped.
  if (!reply.body_error.empty() && !search.settled()) {
    outcome.online = false;
    outcome.detail += fmt::format("; reading the body failed: {}", reply.body_error);
    outcome.cause = fmt::format("GET: {}", reply.cause);
  } else if (const std::optional<std::string> failure = search.failure()) {
    outcome.online = false;
    outcome.detail += "; " + *failure;
  }
  return outcome;
}

// A target with text to look for: one GET, never a HEAD, whose body is
// searched as it is read.
asio::awaitable<CheckOutcome> check_body(HttpClient& client, std::string_view url,
                                         const ResponseCheck& check) {
  // The request carries a pointer to this local, which lives in the coroutine frame until the send
  // has finished.
  BodySearch search(check);
  const HttpReply reply = co_await client.send(HttpRequest{HttpMethod::get, url, &check, &search});
  if (reply.status) {
    co_return judged_with_body(reply, check, search);
  }
  co_return CheckOutcome{.online = false,
                         .detail = fmt::format("GET request failed: {}", reply.error),
                         .cause = fmt::format("GET: {}", reply.cause),
                         .local_failure = reply.local_failure};
}

// One GET request; `fallback_reason` says why HEAD was not enough.
asio::awaitable<CheckOutcome> check_get(HttpClient& client, std::string_view url,
                                        std::string_view fallback_reason,
                                        const ResponseCheck& check) {
  const HttpReply reply = co_await client.send(HttpRequest{HttpMethod::get, url, &check, nullptr});
  if (reply.status) {
    co_return judged(fmt::format("GET after {}", fallback_reason), reply, check);
  }
  co_return CheckOutcome{
      .online = false,
      .detail = fmt::format("GET request failed after {}: {}", fallback_reason, reply.error),
      .cause = fmt::format("GET: {}", reply.cause),
      .local_failure = reply.local_failure};
}

// Joins with "; " only when both sides have text, so a lone cause gets no stray separator.
std::string joined_causes(std::string_view first, std::string_view second) {
  if (first.empty() || second.empty()) {
    return std::string(first.empty() ? second : first);
  }
  return fmt::format("{}; {}", first, second);
}

asio::awaitable<CheckOutcome> check_head_then_get(HttpClient& client, std::string_view url,
                                                  const ResponseCheck& check) {
  const HttpReply reply = co_await client.send(HttpRequest{HttpMethod::head, url, &check, nullptr});
  // Only 405 sends an answered HEAD on to GET; a 404 or 501 is final.
  if (reply.status && *reply.status != 405) {
    co_return judged("HEAD", reply, check);
  }
  // A local failure ends the attempt here, without a GET.
  if (!reply.local_failure.empty()) {
    co_return CheckOutcome{.online = false,
                           .detail = fmt::format("HEAD request failed: {}", reply.error),
                           .cause = fmt::format("HEAD: {}", reply.cause),
                           .local_failure = reply.local_failure};
  }
  // check_get takes a view of this string, which outlives the co_await below.
  const std::string reason =
      reply.status ? "HEAD not allowed" : fmt::format("HEAD request failed: {}", reply.error);
  CheckOutcome outcome = co_await check_get(client, url, reason, check);
  const std::string head_cause = reply.status ? "" : fmt::format("HEAD: {}", reply.cause);
  outcome.cause = joined_causes(head_cause, outcome.cause);
  outcome.answered = outcome.answered || reply.status.has_value();  // a 405 is an answer too
  co_return outcome;
}

}  // namespace

// `url` and `check` are not copied, so the caller keeps both alive until the awaitable completes.
asio::awaitable<CheckOutcome> http_attempt(ProbeContext& context, std::string_view url,
                                           const ResponseCheck& check) {
  const auto started = std::chrono::steady_clock::now();
  CheckOutcome outcome;
  if (check.reads_body()) {
    outcome = co_await check_body(context.http, url, check);
  } else {
    outcome = co_await check_head_then_get(context.http, url, check);
  }
  outcome.response_time = std::chrono::steady_clock::now() - started;
  if (outcome.online) {
    outcome.slow = check.slow_by(outcome.response_time);
  }
  co_return outcome;
}

}  // namespace siteward
