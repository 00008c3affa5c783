#include "checking/heartbeat.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "checking/http_status.h"
#include "common/redact_url.h"
#include "common/webhook_url.h"

namespace siteward {

Result<void> heartbeat_taken(const HttpReply& reply) {
  if (reply.status) {
    if (*reply.status >= 200 && *reply.status <= 399) {
      return {};
    }
    return Error(fmt::format("HTTP {}", status_text(*reply.status)));
  }
  // The error text names the URL; the cause, as the client words it, hides
  // its user-info and has no path or query.
  return Error(reply.cause.empty() ? "the request failed" : reply.cause);
}

asio::awaitable<Result<void>> send_heartbeat(HttpClient& client, std::string_view url) {
  // Every part after the host may be the watcher's secret, in curl's debug
  // lines as everywhere else.
  const std::vector<std::string> secrets = secret_url_parts(url);
  const HttpRequest request{HttpMethod::get, url, nullptr, nullptr, &secrets};
  const HttpReply reply = co_await client.send(request);
  Result<void> taken = heartbeat_taken(reply);
  if (!taken) {
    co_return std::move(taken).error().context(
        fmt::format("heartbeat to {} failed", redact_url(url)));
  }
  co_return taken;
}

}  // namespace siteward
