/*
 * Delivers an alert to the webhook of the notice's target through a shared HTTP client. send picks
 * the URL and builds the payload, then post works in a fixed order: dry run, earlier failure,
 * request, POST. The failures kept by URL link one call to the next: once a POST to a URL fails,
 * later notices for it return the stored reason without another attempt.
 */
#include "alerts/webhook_channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "alerts/alert_payload.h"
#include "alerts/webhook_formats.h"
#include "common/log.h"
#include "common/webhook_url.h"

namespace siteward {
namespace {

// A redirect such as 301 counts as a failure, and so does a reply without a status.
bool is_success(const HttpReply& reply) {
  return reply.status && *reply.status >= 200 && *reply.status < 300;
}

std::string failure_reason(const HttpReply& reply, const SecretUrl& hidden) {
  if (reply.status) {
    return fmt::format("{} answered HTTP {}", hidden.shown, *reply.status);
  }
  return reply.cause.empty() ? reply.error : fmt::format("{}: {}", reply.error, reply.cause);
}

class WebhookChannel : public Channel {
 public:
  WebhookChannel(ChannelConfig config, HttpClient& client, bool dry_run)
      : config_(std::move(config)), client_(client), dry_run_(dry_run) {}

  [[nodiscard]] std::string_view name() const override { return kWebhookChannel; }
  [[nodiscard]] bool serves(const MonitorTarget& target) const override {
    return webhook_of(target).has_value();
  }

  // Sends the first notice of the span, which must therefore not be empty.
  asio::awaitable<Result<void>> send(std::span<const Notice> notices, UtcTime /*date*/) override {
    const Notice& notice = notices.front();
    const std::optional<std::string>& url = webhook_of(*notice.target);
    if (!url) {
      co_return Error(
          fmt::format("no {} channel is set up for {}", kWebhookChannel, notice.target->url));
    }
    const AlertPayload payload = payload_of(notice);
    co_return co_await post(*url, payload);
  }

 private:
  // The result refers into `target` or config_, so it is valid only as long as they are. The
  // target's own webhook wins.
  [[nodiscard]] const std::optional<std::string>& webhook_of(const MonitorTarget& target) const {
    return target.webhook ? target.webhook : config_.webhook_url;
  }

  asio::awaitable<Result<void>> post(const std::string& url, const AlertPayload& payload) {
    const SecretUrl hidden{redact_secret_url(url), secret_url_parts(url)};
    // Returns before the request is built and failed_ is read, so a dry run neither posts nor
    // depends on earlier failures.
    if (dry_run_) {
      log::warn("dry run: would post {} alert for {} to {}", payload.kind, payload.url,
                hidden.shown);
      co_return Result<void>{};
    }
    const std::string context =
        fmt::format("failed to post {} alert for {} to the webhook", payload.kind, payload.url);
    if (const auto failed = failed_.find(url); failed != failed_.end()) {
      co_return Error(fmt::format("not tried: it failed earlier this cycle: {}", failed->second))
          .context(context);
    }
    // A request that can't be built is not entered in failed_: nothing was posted, so the next
    // notice builds its own.
    Result<WebhookRequest> request = webhook_request(payload, config_.webhook_format, url);
    if (!request) {
      co_return std::move(request).error().context(context);
    }
    const HttpPost post{request->content_type, std::move(request->headers),
                        std::move(request->body)};
    const HttpReply reply = co_await client_.post(request->url, post, hidden);
    if (!is_success(reply)) {
      const std::string reason = failure_reason(reply, hidden);
      // The key is the configured URL, as in the lookup above, not request->url: for Pushover that
      // one has lost its query, and webhooks with different tokens would share one entry.
      failed_.emplace(url, reason);
      co_return Error(reason).context(context);
    }
    log::warn("posted {} alert for {} to {}", payload.kind, payload.url, hidden.shown);
    co_return Result<void>{};
  }

  ChannelConfig config_;
  HttpClient& client_;
  bool dry_run_;
  std::map<std::string, std::string> failed_;  // by URL: why it failed this cycle
};

}  // namespace

bool webhook_set_up(const Config& config) {
  return config.channels.webhook_url ||
         std::ranges::any_of(config.targets, [](const MonitorTarget& target) {
           return target.webhook.has_value();
         });
}

std::unique_ptr<Channel> open_webhook_channel(const Config& config, HttpClient& client,
                                              bool dry_run) {
  return std::make_unique<WebhookChannel>(config.channels, client, dry_run);
}

}  // namespace siteward
