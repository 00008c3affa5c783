#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <string_view>

#include "alerts/channel.h"
#include "common/error.h"
#include "targets/config.h"

namespace siteward {

inline constexpr std::string_view kMailChannel = "mail";

// Alert mail over SMTP (alert_mail.h): every target's, one message per
// notice, or one digest for a batch. Without `io` (dry run) it opens no
// connection and only logs what it would send. Fails when the transport
// cannot be prepared (mailer.h's build_mailer).
[[nodiscard]] Result<std::unique_ptr<Channel>> open_mail_channel(const SmtpConfig& smtp,
                                                                 asio::io_context* io);

}  // namespace siteward
