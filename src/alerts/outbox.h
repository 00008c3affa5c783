#pragma once

#include <asio/awaitable.hpp>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alerts/channel.h"
#include "alerts/notice.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/time.h"
#include "state/state_file.h"
#include "targets/config.h"

namespace siteward {

// What paying a target's owed alerts came to.
struct Paid {
  std::vector<OwedAlert> unpaid;  // still owed, oldest first
  bool sent = false;              // some owed alert went out again
};

// What became of one notice sent (or, with the digest, held).
struct Sent {
  bool sent = false;                // it went out now on some channel
  std::optional<UtcTime> detected;  // an alert's Detected time, sent or held
  std::optional<OwedAlert> owed;    // an alert, on the channels that missed it
};

// Where the digest's outcome is written, as the held notices settle.
class Ledger {
 public:
  virtual ~Ledger() = default;
  // An alert that went out, owed on the channels that missed it.
  virtual void owe(const MonitorTarget& target, OwedAlert alert) = 0;
  // A held notice of `target` went out, its mail before `after`.
  virtual void sent_at(const MonitorTarget& target, UtcTime after) = 0;
  // A held notice that went out nowhere, or was never sent.
  virtual void put_back(const Notice& notice) = 0;
};

// The delivery policy of one cycle, over its channels (mail first):
// - every channel of a target is tried, each independently of the others;
//   a notice that went out nowhere is the cycle's error, one that some
//   channel took is done, and an alert is then owed on those that missed it;
// - a target's owed alerts are sent again first, oldest first, and on the
//   channels that owe them only; a channel that fails one keeps the later
//   alerts of that target behind it;
// - with the digest, notices are held until flush, which sends each set of
//   recipients' notices as one batch where a channel takes batches (mail's
//   digest) and one by one elsewhere.
// A new notice is stamped with the clock as it leaves (or is held); an owed
// alert keeps the time it was first detected.
class Outbox {
 public:
  Outbox(Channels channels, Clock& clock, bool digest);

  // Begins `target`'s turn: sends each of `owed` again on the channels
  // that still owe it and are still set up; an alert the target no longer
  // defines, or on no channel set up, is owed no more.
  asio::awaitable<Paid> pay(const MonitorTarget& target, std::span<const OwedAlert> owed);
  // Sends `notice` of the target whose turn it is, or holds it with the
  // digest. Fails when it went out on no channel.
  asio::awaitable<Result<Sent>> send(const Notice& notice);
  // With the digest, once every target had its turn: sends what is held
  // while `send` and no group has gone out nowhere; tells `ledger` what
  // became of each. Fails with the first group's failure.
  asio::awaitable<Result<void>> flush(bool send, Ledger& ledger);

  // `owed`, its oldest given up past kMostOwedAlerts (logged).
  [[nodiscard]] static std::vector<OwedAlert> keep_latest(const MonitorTarget& target,
                                                          std::vector<OwedAlert> owed);

 private:
  using Stalled = std::map<std::string, std::string, std::less<>>;  // channel: why
  struct Held {
    Notice notice;
    Stalled stalled;  // the target's channels stalled behind an owed alert
  };
  struct Group;

  [[nodiscard]] std::vector<Channel*> serving(const MonitorTarget& target) const;
  asio::awaitable<Result<Sent>> announce(const Notice& due);
  asio::awaitable<Result<Sent>> send_notice(const Notice& due);
  asio::awaitable<std::optional<OwedAlert>> pay_one(const MonitorTarget& target,
                                                    const std::vector<Channel*>& set_up,
                                                    const OwedAlert& due, bool& sent);
  asio::awaitable<Result<void>> send_group(const std::vector<std::size_t>& group,
                                           std::vector<std::size_t>& unsent, Ledger& ledger);
  asio::awaitable<void> send_batches(const std::vector<std::size_t>& group, Group& sent);
  asio::awaitable<std::optional<Error>> send_beside_batches(const Held& held, Group& group,
                                                            Ledger& ledger);
  void put_back(const std::vector<std::size_t>& unsent, Ledger& ledger) const;

  Channels channels_;
  Clock& clock_;
  bool digest_;
  Stalled stalled_;         // of the target whose turn it is
  std::vector<Held> held_;  // with the digest, in the order held
};

}  // namespace siteward
