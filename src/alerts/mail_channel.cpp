/*
 * Turns the notices handed to one send into one email. A lone alert, a lone certificate notice and
 * a batch each go to their own mail function, and the batch is first folded into a digest. Whether
 * mail really leaves is settled once, in open_mail_channel: with no mailer built, the same paths
 * run with a null mailer, which makes them a dry run.
 */
#include "alerts/mail_channel.h"

#include <optional>
#include <utility>

#include "mail/alert_mail.h"

namespace siteward {
namespace {

// What a digest lists of a notice: a certificate notice by the first line
// of its text, which says what it warns of.
DigestEntry digest_entry(const Notice& notice) {
  const std::string& body = notice.message.body;
  // An alert is listed by its probe's outcome. For a certificate notice, "Soon.\n" gives "Soon.";
  // a body without a newline is taken whole, since find then returns npos.
  std::string detail = notice.is_alert() ? notice.detail : body.substr(0, body.find('\n'));
  return {std::string(notice_kind_name(notice.kind)),
          notice.target->name,
          notice.target->url,
          notice.message.subject,
          std::move(detail),
          notice.detected,
          notice.down_since};
}

class MailChannel : public Channel {
 public:
  MailChannel(SmtpConfig smtp, std::optional<Mailer> mailer)
      : smtp_(std::move(smtp)), mailer_(std::move(mailer)) {}

  [[nodiscard]] std::string_view name() const override { return kMailChannel; }
  [[nodiscard]] bool serves(const MonitorTarget& /*target*/) const override { return true; }
  [[nodiscard]] bool takes_batches() const override { return true; }

  asio::awaitable<Result<void>> send(std::span<const Notice> notices, UtcTime date) override {
    // The caller must pass at least one notice, as front() of an empty span is undefined. `date`
    // serves the digest only: a lone notice carries its own detected time.
    if (notices.size() > 1) {
      co_return co_await send_digest(notices, date);
    }
    const Notice& notice = notices.front();
    const std::string_view kind = notice_kind_name(notice.kind);
    if (!notice.is_alert()) {
      co_return co_await send_notice_email(kind, mailer(), smtp_, notice.target->url,
                                           notice.message, notice.detected);
    }
    co_return co_await send_transition_email(kind, mailer(), smtp_, *notice.target, notice.message,
                                             notice.detail, notice.detected, notice.down_since);
  }

 private:
  // Points into this object, so the channel has to outlive any send still running.
  Mailer* mailer() { return mailer_ ? &*mailer_ : nullptr; }

  asio::awaitable<Result<void>> send_digest(std::span<const Notice> notices, UtcTime date) {
    // The first notice's recipients stand for the whole batch, so a batch must hold notices with
    // one and the same set of recipients; the outbox groups them that way.
    Digest digest{.recipients = notices.front().message.recipients, .entries = {}, .date = date};
    for (const Notice& notice : notices) {
      digest.entries.push_back(digest_entry(notice));
    }
    co_return co_await send_digest_email(mailer(), smtp_, digest);
  }

  SmtpConfig smtp_;
  std::optional<Mailer> mailer_;  // none in dry-run mode
};

}  // namespace

Result<std::unique_ptr<Channel>> open_mail_channel(const SmtpConfig& smtp, asio::io_context* io) {
  if (io == nullptr) {
    return std::unique_ptr<Channel>(std::make_unique<MailChannel>(smtp, std::nullopt));
  }
  Result<Mailer> mailer = build_mailer(smtp, *io);
  if (!mailer) {
    return std::move(mailer).error();
  }
  return std::unique_ptr<Channel>(std::make_unique<MailChannel>(smtp, std::move(mailer).value()));
}

}  // namespace siteward
