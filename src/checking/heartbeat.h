#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

#include "checking/http_client.h"
#include "common/error.h"

// The dead man's switch: after every cycle whose decisions were saved, one
// GET to a URL that the operator's watcher expects to hear from, so that a
// monitor that stops running (or stops completing cycles) is noticed.
namespace siteward {

// Whether the watcher took the ping: a status from 200 to 399, as for a
// target. Otherwise the error says why in words that never hold the URL,
// whose path or query may carry the watcher's secret: "HTTP 404 Not Found",
// or the client's cause ("Couldn't connect to server").
[[nodiscard]] Result<void> heartbeat_taken(const HttpReply& reply);

// Sends the ping through `client` (its trust, proxies and time limit); never
// throws, and fails with "heartbeat to {url redacted} failed" over the cause.
asio::awaitable<Result<void>> send_heartbeat(HttpClient& client, std::string_view url);

}  // namespace siteward
