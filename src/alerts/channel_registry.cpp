/*
 * Holds the table of channel kinds and opens from it the channels of one cycle. The factory
 * bundles its long-lived references with the cycle's dry-run flag, then walks the table: a kind
 * that the settings do not set up is skipped, the others are opened through their function
 * pointer. Table order is therefore the order of the resulting channels.
 */
#include "alerts/channel_registry.h"

#include <array>
#include <utility>
#include <vector>

#include "alerts/command_channel.h"
#include "alerts/mail_channel.h"
#include "alerts/setting_names.h"
#include "alerts/webhook_channel.h"

namespace siteward {
namespace {

// Mail has no setting that turns it off, so it is opened every cycle, and a failure there fails
// the whole opening.
bool always(const Config& /*config*/) { return true; }

// Mail takes no dry-run flag: a null io context tells it instead.
Result<std::unique_ptr<Channel>> open_mail(const Config& config, const ChannelContext& context) {
  return open_mail_channel(config.smtp, context.dry_run ? nullptr : &context.io);
}

Result<std::unique_ptr<Channel>> open_webhook(const Config& config, const ChannelContext& context) {
  return open_webhook_channel(config, context.client, context.dry_run);
}

Result<std::unique_ptr<Channel>> open_command(const Config& config, const ChannelContext& context) {
  return open_command_channel(config.channels, context.io, context.dry_run, context.command_limit);
}

constexpr std::array<std::string_view, 7> kMailSettings = {
    "SMTP_SERVER",    "SMTP_PORT",         "SMTP_USERNAME",  "SMTP_PASSWORD",
    "SMTP_FROM_NAME", "SMTP_FROM_ADDRESS", "SMTP_HELO_NAME",
};
constexpr std::array<std::string_view, 2> kWebhookSettings = {"WEBHOOK_URL", "WEBHOOK_FORMAT"};
constexpr std::array<std::string_view, 1> kCommandSettings = {"ALERT_COMMAND"};

// The spans point into the arrays above, which must keep static storage.
constexpr std::array kKinds{
    ChannelKind{kMailChannel, kMailSettings, &always, &open_mail},
    ChannelKind{kWebhookChannel, kWebhookSettings, &webhook_set_up, &open_webhook},
    ChannelKind{kCommandChannel, kCommandSettings, &command_set_up, &open_command},
};

}  // namespace

std::span<const ChannelKind> channel_kinds() { return kKinds; }

// Gathered once, on the first call, in table order; the static vector keeps the returned span
// valid afterwards.
std::span<const std::string_view> channel_setting_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    for (const ChannelKind& kind : kKinds) {
      all.insert(all.end(), kind.settings.begin(), kind.settings.end());
    }
    return all;
  }();
  return names;
}

Result<Channels> open_channels(std::span<const ChannelKind> kinds, const Config& config,
                               const ChannelContext& context) {
  Channels channels;
  for (const ChannelKind& kind : kinds) {
    if (!kind.set_up(config)) {
      continue;
    }
    Result<std::unique_ptr<Channel>> channel = kind.open(config, context);
    if (!channel) {
      // Channels opened before the failing one are destroyed on this return; the caller gets all
      // of them or none.
      return std::move(channel).error();
    }
    channels.push_back(std::move(channel).value());
  }
  return channels;
}

Result<Channels> RegistryChannelFactory::open(const Config& config, bool dry_run) {
  // This context ends with the call, so a channel must keep what it needs from it, not a reference
  // to it.
  const ChannelContext context{client_, io_, dry_run, command_limit_};
  return open_channels(channel_kinds(), config, context);
}

}  // namespace siteward
