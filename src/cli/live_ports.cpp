#include "cli/live_ports.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "alerts/alert_channels.h"
#include "checking/probe.h"
#include "mail/alert_mail.h"

namespace siteward {
namespace {

class HttpProber : public Prober {
 public:
  explicit HttpProber(HttpClient& client) : client_(client) {}
  asio::awaitable<CheckOutcome> check(std::string_view url, const ResponseCheck& check,
                                      std::uint8_t retries) override {
    co_return co_await check_with_retries(client_, url, check, retries);
  }

 private:
  HttpClient& client_;
};

// One cycle's mail: the transport (none in dry-run mode) and the settings
// the sender is made from.
class SmtpAlertMail : public AlertMail {
 public:
  SmtpAlertMail(SmtpConfig smtp, std::optional<Mailer> mailer)
      : smtp_(std::move(smtp)), mailer_(std::move(mailer)) {}
  asio::awaitable<Result<void>> send(std::string_view kind, const MonitorTarget& target,
                                     const AlertConfig& alert, const CheckOutcome& outcome,
                                     UtcTime detected, std::optional<UtcTime> down_since) override {
    Mailer* mailer = mailer_ ? &*mailer_ : nullptr;
    co_return co_await send_transition_email(kind, mailer, smtp_, target, alert, outcome.detail,
                                             detected, down_since);
  }
  asio::awaitable<Result<void>> send_notice(std::string_view kind, const MonitorTarget& target,
                                            const AlertConfig& notice, UtcTime date) override {
    Mailer* mailer = mailer_ ? &*mailer_ : nullptr;
    co_return co_await send_notice_email(kind, mailer, smtp_, target.url, notice, date);
  }
  asio::awaitable<Result<void>> send_digest(const Digest& digest) override {
    Mailer* mailer = mailer_ ? &*mailer_ : nullptr;
    co_return co_await send_digest_email(mailer, smtp_, digest);
  }

 private:
  SmtpConfig smtp_;
  std::optional<Mailer> mailer_;
};

bool has_other_channels(const Config& config) {
  return config.channels.webhook_url || !config.channels.alert_command.empty() ||
         std::ranges::any_of(config.targets, [](const MonitorTarget& target) {
           return target.webhook.has_value();
         });
}

// Mail alone unless a webhook or an alert command is set up: then those
// channels go beside it.
class SmtpAlertMailFactory : public AlertMailFactory {
 public:
  SmtpAlertMailFactory(asio::io_context& io, HttpClient& client) : io_(io), client_(client) {}
  Result<std::unique_ptr<AlertMail>> open(const Config& config, bool dry_run) override {
    Result<std::unique_ptr<AlertMail>> mail = open_mail(config.smtp, dry_run);
    if (!mail || !has_other_channels(config)) {
      return mail;
    }
    const char* test_limit =
        std::getenv("SITEWARD_TEST_COMMAND_LIMIT_MS");  // NOLINT(concurrency-mt-unsafe)
    return with_channels(std::move(mail).value(), config.channels, client_, io_, dry_run,
                         alert_command_limit(test_limit));
  }

 private:
  Result<std::unique_ptr<AlertMail>> open_mail(const SmtpConfig& smtp, bool dry_run) {
    if (dry_run) {
      return std::unique_ptr<AlertMail>(std::make_unique<SmtpAlertMail>(smtp, std::nullopt));
    }
    Result<Mailer> mailer = build_mailer(smtp, io_);
    if (!mailer) {
      return std::move(mailer).error();
    }
    return std::unique_ptr<AlertMail>(
        std::make_unique<SmtpAlertMail>(smtp, std::move(mailer).value()));
  }

  asio::io_context& io_;
  HttpClient& client_;
};

class SystemClock : public Clock {
 public:
  UtcTime now() override { return utc_now(); }
};

}  // namespace

struct LivePorts::Impl {
  Impl(asio::io_context& io, std::unique_ptr<HttpClient> http)
      : client(std::move(http)), prober(*client), mail(io, *client) {}
  std::unique_ptr<HttpClient> client;  // the probes' and the webhooks'
  HttpProber prober;
  SmtpAlertMailFactory mail;
  SystemClock clock;
};

Result<std::unique_ptr<LivePorts>> LivePorts::create(asio::io_context& io,
                                                     std::uint64_t timeout_seconds) {
  Result<std::unique_ptr<HttpClient>> client = build_http_client(io, timeout_seconds);
  if (!client) {
    return std::move(client).error();
  }
  return std::make_unique<LivePorts>(io, std::move(client).value());
}

LivePorts::LivePorts(asio::io_context& io, std::unique_ptr<HttpClient> client)
    : impl_(std::make_unique<Impl>(io, std::move(client))) {}

LivePorts::~LivePorts() = default;

CyclePorts LivePorts::ports() { return CyclePorts{impl_->prober, impl_->mail, impl_->clock}; }

HttpClient& LivePorts::http_client() { return *impl_->client; }

}  // namespace siteward
