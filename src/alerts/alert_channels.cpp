/*
 * Adds the webhook and the alert command to a cycle's mail. with_channels wraps the mail object in
 * a ChannelSet, whose channels names what is set up for a target and whose send_on and
 * send_notice_on take one of those names. Mail is handed on unchanged; for the other names an
 * AlertPayload is built, and deliver passes it to post or run. The set remembers failures for as
 * long as it lives and never clears them, so each cycle needs a new one.
 */
#include "alerts/alert_channels.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "alerts/alert_payload.h"
#include "alerts/command_runner.h"
#include "alerts/webhook_formats.h"
#include "common/log.h"
#include "common/webhook_url.h"
#include "mail/alert_mail.h"

namespace siteward {
namespace {

// Only 2xx counts, so a redirect such as 301 is a failure, and so is a reply without a status.
bool is_success(const HttpReply& reply) {
  return reply.status && *reply.status >= 200 && *reply.status < 300;
}

// An HTTP answer is reported by its status; without one, the transport error is given, with its
// cause if there is one. The text names the webhook by hidden.shown, not by its URL, because it
// ends up in errors and in failed_webhooks_.
std::string failure_reason(const HttpReply& reply, const SecretUrl& hidden) {
  if (reply.status) {
    return fmt::format("{} answered HTTP {}", hidden.shown, *reply.status);
  }
  return reply.cause.empty() ? reply.error : fmt::format("{}: {}", reply.error, reply.cause);
}

// Needs a mail object that is not null: the methods that forward to it do so without a check.
class ChannelSet : public AlertMail {
 public:
  ChannelSet(std::unique_ptr<AlertMail> mail, ChannelConfig channels, HttpClient& client,
             asio::io_context& io, bool dry_run, std::chrono::milliseconds command_limit)
      : mail_(std::move(mail)),
        config_(std::move(channels)),
        client_(client),
        io_(io),
        dry_run_(dry_run),
        command_limit_(command_limit) {}

  // Goes by mail alone, as send_notice does. The webhook and the command are reached only through
  // send_on and send_notice_on.
  asio::awaitable<Result<void>> send(std::string_view kind, const MonitorTarget& target,
                                     const AlertConfig& alert, const CheckOutcome& outcome,
                                     UtcTime detected, std::optional<UtcTime> down_since) override {
    co_return co_await mail_->send(kind, target, alert, outcome, detected, down_since);
  }

  asio::awaitable<Result<void>> send_notice(std::string_view kind, const MonitorTarget& target,
                                            const AlertConfig& notice, UtcTime date) override {
    co_return co_await mail_->send_notice(kind, target, notice, date);
  }

  // A digest is mail's alone: the cycle gives the other channels each of
  // its alerts on its own.
  asio::awaitable<Result<void>> send_digest(const Digest& digest) override {
    co_return co_await mail_->send_digest(digest);
  }

  // Mail's names come first, then webhook, then command. The conditions are the same as in
  // deliver, and must stay so: a name listed here for a target would otherwise come back from
  // deliver as an error.
  [[nodiscard]] std::vector<std::string> channels(const MonitorTarget& target) const override {
    std::vector<std::string> names = mail_->channels(target);
    if (webhook_of(target)) {
      names.emplace_back(kWebhookChannel);
    }
    if (!config_.alert_command.empty()) {
      names.emplace_back(kCommandChannel);
    }
    return names;
  }

  asio::awaitable<Result<void>> send_on(std::string_view channel, std::string_view kind,
                                        const MonitorTarget& target, const AlertConfig& alert,
                                        const CheckOutcome& outcome, UtcTime detected,
                                        std::optional<UtcTime> down_since) override {
    if (channel == kMailChannel) {
      co_return co_await mail_->send_on(channel, kind, target, alert, outcome, detected,
                                        down_since);
    }
    // Filled by position, so the values must follow the member order of AlertPayload. As a local
    // of this coroutine it lives until deliver has finished, which lets deliver and post take it
    // by reference.
    const AlertPayload payload{std::string(kind),
                               target.url,
                               target.name,
                               alert.subject,
                               transition_text(target, alert, outcome.detail, detected, down_since),
                               outcome.detail,
                               detected,
                               down_since};
    co_return co_await deliver(channel, target, payload);
  }

  asio::awaitable<Result<void>> send_notice_on(std::string_view channel, std::string_view kind,
                                               const MonitorTarget& target,
                                               const AlertConfig& notice, UtcTime date) override {
    if (channel == kMailChannel) {
      co_return co_await mail_->send_notice_on(channel, kind, target, notice, date);
    }
    // A notice has no outcome and no outage: its text is the body as it stands, its date fills
    // detected, and detail and down_since stay empty.
    const AlertPayload payload{std::string(kind), target.url, target.name, notice.subject,
                               notice.body,       {},         date,        {}};
    co_return co_await deliver(channel, target, payload);
  }

 private:
  // The target's own webhook takes precedence over the general one. The result is a reference into
  // target or config_, and post goes on using the URL while it waits, so the target must outlive
  // the send.
  [[nodiscard]] const std::optional<std::string>& webhook_of(const MonitorTarget& target) const {
    return target.webhook ? target.webhook : config_.webhook_url;
  }

  asio::awaitable<Result<void>> deliver(std::string_view channel, const MonitorTarget& target,
                                        const AlertPayload& payload) {
    if (channel == kWebhookChannel && webhook_of(target)) {
      co_return co_await post(*webhook_of(target), payload);
    }
    if (channel == kCommandChannel && !config_.alert_command.empty()) {
      co_return co_await run(payload);
    }
    // Reached for an unknown name, or for a channel that this target does not have. Returning an
    // error keeps the alert from being taken as delivered.
    co_return Error(fmt::format("no {} channel is set up for {}", channel, target.url));
  }

  // A webhook that failed once this cycle (it may hang for the whole time
  // limit) is not tried again until the next: its later alerts are owed at
  // once, so a dead receiver costs one time limit per cycle.
  asio::awaitable<Result<void>> post(const std::string& url, const AlertPayload& payload) {
    // Made before anything is logged or returned, since each message below that names the receiver
    // uses the redacted form.
    const SecretUrl hidden{redact_secret_url(url), secret_url_parts(url)};
    // Comes before the failure check and the building of the request, so a dry run reports
    // success, sends nothing and records nothing.
    if (dry_run_) {
      log::warn("dry run: would post {} alert for {} to {}", payload.kind, payload.url,
                hidden.shown);
      co_return Result<void>{};
    }
    const std::string context =
        fmt::format("failed to post {} alert for {} to the webhook", payload.kind, payload.url);
    // Looked up by the full URL: targets that share a webhook share its failure, while a target
    // with its own webhook is still tried.
    if (const auto failed = failed_webhooks_.find(url); failed != failed_webhooks_.end()) {
      co_return Error(fmt::format("not tried: it failed earlier this cycle: {}", failed->second))
          .context(context);
    }
    Result<WebhookRequest> request = webhook_request(payload, config_.webhook_format, url);
    // A request that could not be built does not mark the webhook as failed. Nothing was sent, so
    // the next alert gets its own attempt.
    if (!request) {
      co_return std::move(request).error().context(context);
    }
    // Takes the headers and body out of request but leaves request->url, which the call below
    // still needs.
    const HttpPost post{request->content_type, std::move(request->headers),
                        std::move(request->body)};
    const HttpReply reply = co_await client_.post(request->url, post, hidden);
    if (!is_success(reply)) {
      const std::string reason = failure_reason(reply, hidden);
      // Keeps the bare reason without this alert's context, because a later alert adds its own.
      // After an HTTP 500, the next alert for the same URL reports "not tried: it failed earlier
      // this cycle: ... answered HTTP 500" under its own kind and URL.
      failed_webhooks_.emplace(url, reason);
      co_return Error(reason).context(context);
    }
    log::warn("posted {} alert for {} to {}", payload.kind, payload.url, hidden.shown);
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> run(const AlertPayload& payload) {
    // front() needs a command that is not empty; deliver checks that before it calls run.
    const std::string& program = config_.alert_command.front();
    if (dry_run_) {
      log::warn("dry run: would run {} for {} alert for {}", program, payload.kind, payload.url);
      co_return Result<void>{};
    }
    const std::string context =
        fmt::format("the alert command failed for {} alert for {}", payload.kind, payload.url);
    if (command_failure_) {  // as for a webhook: one failure, and one time limit, per cycle
      co_return Error(fmt::format("not tried: it failed earlier this cycle: {}", *command_failure_))
          .context(context);
    }
    const CommandRun command{config_.alert_command, command_environment(payload), payload.text,
                             command_limit_};
    Result<void> ran = co_await run_command(io_, command);
    if (!ran) {
      // The text must be taken before the error is moved from on the next line.
      command_failure_ = ran.error().one_line();
      co_return std::move(ran).error().context(context);
    }
    log::warn("ran {} for {} alert for {}", program, payload.kind, payload.url);
    co_return Result<void>{};
  }

  std::unique_ptr<AlertMail> mail_;
  ChannelConfig config_;
  // Held by reference, like io_: both must outlive this object and any send still in progress.
  HttpClient& client_;
  asio::io_context& io_;
  bool dry_run_;
  std::chrono::milliseconds command_limit_;
  std::map<std::string, std::string> failed_webhooks_;  // by URL: why it failed this cycle
  // One value is enough here, where webhooks need a map: the command is the same for all targets,
  // so one failure stops it for all of them.
  std::optional<std::string> command_failure_;
};

}  // namespace

// Falls back to kCommandLimit for anything but a plain number: null, empty, "-5", "250ms" or a
// value too large for unsigned long. "250" gives 250 ms, and "0" is accepted as a limit of zero.
std::chrono::milliseconds alert_command_limit(const char* test_limit) {
  if (test_limit == nullptr) {
    return kCommandLimit;
  }
  const std::string_view digits(test_limit);
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is not a digit and still reports success, so
  // "250ms" is caught only by comparing end with the end of the text.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    return kCommandLimit;
  }
  return std::chrono::milliseconds(value);
}

// Takes over mail and copies channels, so the caller's configuration need not outlive the result.
std::unique_ptr<AlertMail> with_channels(std::unique_ptr<AlertMail> mail,
                                         const ChannelConfig& channels, HttpClient& client,
                                         asio::io_context& io, bool dry_run,
                                         std::chrono::milliseconds command_limit) {
  return std::make_unique<ChannelSet>(std::move(mail), channels, client, io, dry_run,
                                      command_limit);
}

}  // namespace siteward
