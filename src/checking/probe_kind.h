#pragma once

#include <asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "checking/outcome.h"
#include "targets/response_check.h"

namespace siteward {

class HttpClient;

// What every kind's attempt may use, shared by all probes of a run.
struct ProbeContext {
  HttpClient& http;  // the run's one client: its pool, trust and time limit
};

// One attempt at `url`, judged by `options` (a target's Status, Expect,
// Expect not and Slow, which only the HTTP kind reads). Never fails: every
// failure is a down outcome whose detail says what happened, with
// `local_failure` set when this machine ran out of a resource. Fills in
// `response_time`, and `slow` of an up outcome. Cancelled (asio's terminal
// cancellation), it ends soon with any outcome and leaves no connection
// open. `url` and `options` outlive the call.
using ProbeAttempt = asio::awaitable<CheckOutcome> (*)(ProbeContext& context, std::string_view url,
                                                       const ResponseCheck& options);

// A way of probing, chosen by the scheme of a target's URL.
struct ProbeKind {
  std::string_view scheme;  // lower case: "http"
  ProbeAttempt attempt;
};

// Every kind the program probes with, the HTTP kind first.
[[nodiscard]] std::span<const ProbeKind> probe_kinds();

// The kind of `kinds` (not empty) registered for the scheme of `url`, in any
// case. A URL of no registered scheme, or of none, goes to the first kind:
// the HTTP client then refuses it in the words it has for such a URL.
[[nodiscard]] const ProbeKind& probe_kind_for(std::string_view url,
                                              std::span<const ProbeKind> kinds);

}  // namespace siteward
