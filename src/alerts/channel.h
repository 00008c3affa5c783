#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "alerts/notice.h"
#include "common/error.h"
#include "common/time.h"
#include "targets/config.h"

namespace siteward {

// One way an alert leaves: mail, a webhook, a command. A channel lives for
// one cycle; dropping it ends what it holds open (the mail connection). It
// logs what it did, at WARN, and fails with its reason; a failure says
// nothing of the other channels. In dry-run mode it only logs what it would
// do.
class Channel {
 public:
  virtual ~Channel() = default;
  // The name the state file keeps for alerts owed to it.
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Whether `target`'s notices go out on this channel.
  [[nodiscard]] virtual bool serves(const MonitorTarget& target) const = 0;
  // Whether send takes several notices as one (mail's digest); a channel
  // that does not is given one notice at a time.
  [[nodiscard]] virtual bool takes_batches() const { return false; }
  // Sends `notices`, one or (where takes_batches) several for the same
  // recipients, in order; `date` is when the batch leaves (a single
  // notice's is its detected time).
  virtual asio::awaitable<Result<void>> send(std::span<const Notice> notices, UtcTime date) = 0;
};

using Channels = std::vector<std::unique_ptr<Channel>>;

// Opens one cycle's channels from its settings, in the order they are
// tried; mail first.
class ChannelFactory {
 public:
  virtual ~ChannelFactory() = default;
  virtual Result<Channels> open(const Config& config, bool dry_run) = 0;
};

}  // namespace siteward
