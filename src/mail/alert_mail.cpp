/*
 * Composes alert mails and sends them through a Mailer. The three senders share one path: a null
 * mailer logs and returns success before anything is composed, so a dry run does not report a bad
 * address; otherwise compose() builds the message, the mailer sends it, and the log line follows
 * only on success. Failures come back as Error values that gain context on the way up. The senders
 * are coroutines that take references, so what the caller passes must live until they finish.
 */
#include "mail/alert_mail.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/log.h"
#include "mail/address.h"
#include "mail/message.h"

namespace siteward {

Result<Mailbox> from_mailbox(const SmtpConfig& config) {
  // parse_address() accepts no display name, so a setting that wraps the address in angle brackets
  // fails here; the name comes from `from_name` alone.
  auto address = parse_address(config.from_address);
  if (!address) {
    return std::move(address).error().context("SMTP_FROM_ADDRESS is not a valid email address");
  }
  return Mailbox{.display_name = config.from_name, .address = std::move(*address)};
}

namespace {

// One recipient that does not parse fails the whole mail, and the error quotes its text; the
// others are not mailed without it. Order and duplicates are kept, and an empty list gives an
// empty result rather than an error.
Result<std::vector<Mailbox>> recipient_mailboxes(const AlertConfig& alert) {
  std::vector<Mailbox> mailboxes;
  for (const std::string& text : alert.recipients) {
    auto mailbox = parse_mailbox(text);
    if (!mailbox) {
      return std::move(mailbox).error().context(
          fmt::format("invalid recipient email address: {}", text));
    }
    mailboxes.push_back(std::move(*mailbox));
  }
  return mailboxes;
}

// The mail of `alert`'s subject and recipients with `text` as its whole text.
Result<OutgoingMail> compose(const SmtpConfig& config, const AlertConfig& alert, std::string text,
                             UtcTime date) {
  // The sender is checked before the recipients, so when both are wrong the error is about the
  // sender. Both errors pass on without more context because they already say which setting or
  // address is at fault.
  auto from = from_mailbox(config);
  if (!from) {
    return std::move(from).error();
  }
  auto to = recipient_mailboxes(alert);
  if (!to) {
    return std::move(to).error();
  }
  MessageContent content{.from = std::move(*from),
                         .to = std::move(*to),
                         .subject = alert.subject,
                         .text = std::move(text),
                         .date = date};
  auto mail = build_message(content);
  if (!mail) {
    return std::move(mail).error().context("failed to build alert email");
  }
  return mail;
}

Result<OutgoingMail> compose_transition(const SmtpConfig& config, const MonitorTarget& target,
                                        const AlertConfig& alert, std::string_view detail,
                                        UtcTime detected_at, std::optional<UtcTime> down_since) {
  // `detected_at` is used both in the text and as the mail's date, so the two agree however late
  // the sending happens.
  return compose(config, alert, transition_text(target, alert, detail, detected_at, down_since),
                 detected_at);
}

// Holds `mail`, `kind` and `url` by reference or view across the suspension, and reads the last
// two again afterwards. Callers keep the mail in their own coroutine frame and await this at once,
// which keeps it alive; starting it detached would leave `mail` dangling.
asio::awaitable<Result<void>> send_composed(std::string_view kind, Mailer& mailer,
                                            std::string_view url, const OutgoingMail& mail) {
  Result<void> sent = co_await mailer.send(mail);
  if (!sent) {
    // The operator reading the log must know which alert did not go out.
    co_return std::move(sent)
        .error()
        .context("failed to send alert email")
        .context(fmt::format("failed to send {} alert for {}", kind, url));
  }
  log::warn("sent {} alert for {}", kind, url);
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> send_transition_email(std::string_view kind, Mailer* mailer,
                                                    const SmtpConfig& config,
                                                    const MonitorTarget& target,
                                                    const AlertConfig& alert,
                                                    std::string_view detail, UtcTime detected,
                                                    std::optional<UtcTime> down_since) {
  if (mailer == nullptr) {
    log::warn("dry run: would send {} alert for {}", kind, target.url);
    co_return Result<void>();
  }
  auto mail = compose_transition(config, target, alert, detail, detected, down_since);
  if (!mail) {
    co_return std::move(mail).error();
  }
  co_return co_await send_composed(kind, *mailer, target.url, *mail);
}

asio::awaitable<Result<void>> send_notice_email(std::string_view kind, Mailer* mailer,
                                                const SmtpConfig& config, std::string_view url,
                                                const AlertConfig& notice, UtcTime date) {
  if (mailer == nullptr) {
    log::warn("dry run: would send {} alert for {}", kind, url);
    co_return Result<void>();
  }
  auto mail = compose(config, notice, notice.body, date);
  if (!mail) {
    co_return std::move(mail).error();
  }
  co_return co_await send_composed(kind, *mailer, url, *mail);
}

std::string transition_text(const MonitorTarget& target, const AlertConfig& alert,
                            std::string_view detail, UtcTime detected_at,
                            std::optional<UtcTime> down_since) {
  const std::string detected = format_rfc3339(detected_at, UtcOffset::plus_zero);
  std::string since;
  // Without a known start, `since` stays empty and is passed on like that. The duration runs from
  // the start to the detection, not to the sending, so the same input gives the same text at a
  // later time.
  if (down_since) {
    since = fmt::format("{} ({})", format_rfc3339(*down_since, UtcOffset::plus_zero),
                        format_duration(*down_since, detected_at));
  }
  return format_alert_text(alert.body, target.url, target.name, detected, detail, since);
}

// The log names each alert a digest carried, so that a reader looking for
// one target finds it as with a mail of its own.
asio::awaitable<Result<void>> send_digest_email(Mailer* mailer, const SmtpConfig& config,
                                                const Digest& digest) {
  const std::size_t count = digest.entries.size();
  if (mailer == nullptr) {
    for (const DigestEntry& entry : digest.entries) {
      log::warn("dry run: would send {} alert for {} in a digest of {}", entry.kind, entry.url,
                count);
    }
    co_return Result<void>();
  }
  // The empty body goes unused: compose() reads only the subject and recipients from here and
  // takes the text as its own argument.
  const AlertConfig alert{
      .subject = digest_subject(digest.entries), .recipients = digest.recipients, .body = ""};
  auto mail = compose(config, alert, digest_text(digest.entries), digest.date);
  if (!mail) {
    co_return std::move(mail).error();
  }
  Result<void> sent = co_await mailer->send(*mail);
  if (!sent) {
    // Sized up front because transform writes through begin() and does not grow the vector. The
    // elements are views into `digest`, which therefore must still be alive after the send.
    std::vector<std::string_view> urls(count);
    std::ranges::transform(digest.entries, urls.begin(),
                           [](const DigestEntry& entry) { return std::string_view(entry.url); });
    co_return std::move(sent)
        .error()
        .context("failed to send alert email")
        .context(fmt::format("failed to send a digest of {} alerts for {}", count,
                             fmt::join(urls, ", ")));
  }
  // One send carries all entries, so either every alert is logged as sent or none is. A digest of
  // 3 gives three lines, each ending in "in a digest of 3".
  for (const DigestEntry& entry : digest.entries) {
    log::warn("sent {} alert for {} in a digest of {}", entry.kind, entry.url, count);
  }
  co_return Result<void>();
}

}  // namespace siteward
