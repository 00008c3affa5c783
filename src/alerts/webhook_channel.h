#pragma once

#include <memory>
#include <string_view>

#include "alerts/channel.h"
#include "checking/http_client.h"
#include "targets/config.h"

namespace siteward {

inline constexpr std::string_view kWebhookChannel = "webhook";

// Whether some target has a webhook: its own Webhook field, or WEBHOOK_URL.
[[nodiscard]] bool webhook_set_up(const Config& config);

// POSTs each notice, in WEBHOOK_FORMAT, to the target's webhook (its own
// field, else WEBHOOK_URL) through `client`; the URL appears in the log
// only redacted. A webhook that failed once is not tried again by this
// channel: its later notices fail at once with that reason, so a dead
// receiver costs one time limit per cycle. `client` outlives the channel.
[[nodiscard]] std::unique_ptr<Channel> open_webhook_channel(const Config& config,
                                                            HttpClient& client, bool dry_run);

}  // namespace siteward
