#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "mail/address.h"
#include "mail/digest.h"
#include "mail/mailer.h"
#include "targets/config.h"

namespace siteward {

// The alert mails of a cycle, composed from a target's settings and sent
// over a Mailer (mailer.h).

// The sender: `from_address`, which must be a bare address, with `from_name`
// as its display name. Fails with "SMTP_FROM_ADDRESS is not a valid email
// address" and the parser's reason as cause.
[[nodiscard]] Result<Mailbox> from_mailbox(const SmtpConfig& config);

// The text of the alert mail for `target`: the alert's body, then the URL,
// name, detection time, the outage's start where known, and `detail`.
[[nodiscard]] std::string transition_text(const MonitorTarget& target, const AlertConfig& alert,
                                          std::string_view detail, UtcTime detected,
                                          std::optional<UtcTime> down_since);

// Mails one alert of `target` (`kind` is "down", "online" or "reminder"),
// detected at `detected`, with `alert`'s subject, recipients and text, and
// a "Down since" line when `down_since` is known, or, when `mailer` is null
// (dry run), only logs that it would. `kind` must outlive the call.
asio::awaitable<Result<void>> send_transition_email(
    std::string_view kind, Mailer* mailer, const SmtpConfig& config, const MonitorTarget& target,
    const AlertConfig& alert, std::string_view detail, UtcTime detected,
    std::optional<UtcTime> down_since = std::nullopt);

// Mails `notice` about `url`: its subject, its recipients and its body as the
// whole text, dated `date`; or, when `mailer` is null (dry run), only logs
// that it would. Logs and fails like send_transition_email, with `kind` in
// the log lines. `kind` and `url` must outlive the call.
asio::awaitable<Result<void>> send_notice_email(std::string_view kind, Mailer* mailer,
                                                const SmtpConfig& config, std::string_view url,
                                                const AlertConfig& notice, UtcTime date);

// Mails the alerts of `digest` as one message to its recipients, with the
// subject and text of digest.h; or, when `mailer` is null (dry run), only
// logs that it would. Logs one line per alert it carried, and fails like
// send_transition_email, naming every URL of the digest.
asio::awaitable<Result<void>> send_digest_email(Mailer* mailer, const SmtpConfig& config,
                                                const Digest& digest);

}  // namespace siteward
