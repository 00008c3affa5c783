#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "alerts/channel.h"
#include "checking/http_client.h"
#include "common/error.h"
#include "targets/config.h"

namespace siteward {

// What a channel may be opened with. `client` and `io` outlive the cycle's
// channels.
struct ChannelContext {
  HttpClient& client;  // the probes' client: its trust, proxies and time limit
  asio::io_context& io;
  bool dry_run;
  std::chrono::milliseconds command_limit;
};

// One kind of channel: its name, the settings it reads (which the target
// file may also set, as settings lines), whether they set it up, and how it
// is opened.
struct ChannelKind {
  std::string_view name;
  std::span<const std::string_view> settings;
  bool (*set_up)(const Config& config);
  Result<std::unique_ptr<Channel>> (*open)(const Config& config, const ChannelContext& context);
};

// Every channel siteward has, in the order a notice tries them: mail, the
// webhook, the alert command. A new channel is a file pair and a line here.
[[nodiscard]] std::span<const ChannelKind> channel_kinds();

// The channels of `kinds` that `config` sets up, opened in order; fails
// with the first that cannot be opened.
[[nodiscard]] Result<Channels> open_channels(std::span<const ChannelKind> kinds,
                                             const Config& config, const ChannelContext& context);

// Opens channel_kinds() for each cycle.
class RegistryChannelFactory : public ChannelFactory {
 public:
  RegistryChannelFactory(HttpClient& client, asio::io_context& io,
                         std::chrono::milliseconds command_limit)
      : client_(client), io_(io), command_limit_(command_limit) {}
  Result<Channels> open(const Config& config, bool dry_run) override;

 private:
  HttpClient& client_;
  asio::io_context& io_;
  std::chrono::milliseconds command_limit_;
};

}  // namespace siteward
