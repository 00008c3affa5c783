// The outbox keeps, for the target whose turn it is, the channels that
// failed one of its owed alerts (stalled_): the target's later alerts queue
// behind that one there, so the channel gets them in order once it comes
// back. The channels keep their own memory of a failure across targets (a
// dead webhook, an unreachable mail server), so that each costs one time
// limit per cycle.
#include "alerts/outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "common/log.h"
#include "mail/digest.h"

namespace siteward {
namespace {

// Each channel that failed while another took the alert.
void log_owed(const std::vector<Error>& errors) {
  for (const Error& error : errors) {
    log::error("{} (tried again next cycle)", error.one_line());
  }
}

asio::awaitable<Result<void>> send_one(Channel& channel, const Notice& notice) {
  const std::array one{notice};
  co_return co_await channel.send(one, notice.detected);
}

}  // namespace

// The batch sent to each channel that takes batches, and what came of it.
struct Outbox::Group {
  std::map<std::string, std::optional<Error>, std::less<>> batch_errors;  // by channel
  std::map<std::string, bool, std::less<>> owed_logged;  // a batch failure is logged once
};

Outbox::Outbox(Channels channels, Clock& clock, bool digest)
    : channels_(std::move(channels)), clock_(clock), digest_(digest) {}

std::vector<Channel*> Outbox::serving(const MonitorTarget& target) const {
  std::vector<Channel*> serving;
  for (const std::unique_ptr<Channel>& channel : channels_) {
    if (channel->serves(target)) {
      serving.push_back(channel.get());
    }
  }
  return serving;
}

std::vector<OwedAlert> Outbox::keep_latest(const MonitorTarget& target,
                                           std::vector<OwedAlert> owed) {
  if (owed.size() > kMostOwedAlerts) {
    const std::size_t dropped = owed.size() - kMostOwedAlerts;
    log::error("{} owes more than {} alerts; the oldest {} will not be sent again", target.url,
               kMostOwedAlerts, dropped);
    owed.erase(owed.begin(), owed.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  return owed;
}

asio::awaitable<Paid> Outbox::pay(const MonitorTarget& target, std::span<const OwedAlert> owed) {
  stalled_.clear();
  Paid paid;
  const std::vector<Channel*> set_up = serving(target);
  for (const OwedAlert& due : owed) {
    std::optional<OwedAlert> left = co_await pay_one(target, set_up, due, paid.sent);
    if (left) {
      paid.unpaid.push_back(std::move(*left));
    }
  }
  co_return paid;
}

// A channel that fails is not tried again for this target this cycle: it
// keeps the alerts' order, and a dead one costs one time limit, not one per
// alert.
asio::awaitable<std::optional<OwedAlert>> Outbox::pay_one(const MonitorTarget& target,
                                                          const std::vector<Channel*>& set_up,
                                                          const OwedAlert& due, bool& sent) {
  const std::optional<NoticeKind> kind = alert_kind_named(due.kind);
  std::optional<AlertConfig> text = kind ? alert_text(target, *kind) : std::nullopt;
  if (!text) {
    co_return std::nullopt;
  }
  const Notice notice{*kind, &target, std::move(*text), due.detail, due.detected, due.down_since};
  OwedAlert left{due.kind, {}, due.detected, due.detail, due.down_since};
  for (const std::string& name : due.channels) {
    const auto channel = std::ranges::find_if(
        set_up, [&name](const Channel* channel) { return channel->name() == name; });
    if (channel == set_up.end()) {
      continue;
    }
    if (stalled_.contains(name)) {
      left.channels.push_back(name);
      continue;
    }
    log::info("sending the {} alert for {} again on {}", due.kind, target.url, name);
    Result<void> paid = co_await send_one(**channel, notice);
    if (paid) {
      sent = true;
    } else {
      log::error("{} (tried again next cycle)", paid.error().one_line());
      stalled_.emplace(name, paid.error().one_line());
      left.channels.push_back(name);
    }
  }
  co_return left.channels.empty() ? std::nullopt : std::optional(std::move(left));
}

asio::awaitable<Result<Sent>> Outbox::send(const Notice& notice) {
  if (digest_) {
    Notice held = notice;
    held.detected = clock_.now();
    Sent sent{.sent = false, .detected = std::nullopt, .owed = std::nullopt};
    if (held.is_alert()) {
      sent.detected = held.detected;
    }
    // A certificate notice queues behind no owed alert: the next warning
    // is what a channel that missed it gets.
    held_.push_back({std::move(held), notice.is_alert() ? stalled_ : Stalled{}});
    co_return sent;
  }
  if (notice.is_alert()) {
    co_return co_await announce(notice);
  }
  co_return co_await send_notice(notice);
}

asio::awaitable<Result<Sent>> Outbox::announce(const Notice& due) {
  Notice notice = due;
  notice.detected = clock_.now();
  const std::vector<Channel*> channels = serving(*notice.target);
  if (channels.empty()) {
    co_return Error(fmt::format("no channel is set up for {}", notice.target->url));
  }
  std::vector<std::string> failed;
  std::vector<Error> errors;
  for (Channel* channel : channels) {
    if (stalled_.contains(channel->name())) {
      // An older alert is still owed here: this one queues behind it.
      failed.emplace_back(channel->name());
      continue;
    }
    Result<void> sent = co_await send_one(*channel, notice);
    if (!sent) {
      failed.emplace_back(channel->name());
      errors.push_back(std::move(sent).error());
    }
  }
  if (failed.size() == channels.size()) {  // nothing went out: as a failed mail always did
    Error nothing_sent = errors.empty() ? Error(stalled_.find(channels.front()->name())->second)
                                        : std::move(errors.front());
    co_return nothing_sent;
  }
  Sent sent{.sent = true, .detected = notice.detected, .owed = std::nullopt};
  if (!failed.empty()) {
    log_owed(errors);
    sent.owed = OwedAlert{std::string(notice_kind_name(notice.kind)), std::move(failed),
                          notice.detected, notice.detail, notice.down_since};
  }
  co_return sent;
}

// A notice that fails on every channel fails as a failed mail always did
// (it is tried again next cycle); one that some channel took is done, and
// the channels that failed it are told of the next warning only.
asio::awaitable<Result<Sent>> Outbox::send_notice(const Notice& due) {
  Notice notice = due;
  notice.detected = clock_.now();
  const std::vector<Channel*> channels = serving(*notice.target);
  if (channels.empty()) {
    co_return Error(fmt::format("no channel is set up for {}", notice.target->url));
  }
  std::vector<Error> errors;
  for (Channel* channel : channels) {
    Result<void> sent = co_await send_one(*channel, notice);
    if (!sent) {
      errors.push_back(std::move(sent).error());
    }
  }
  if (errors.size() == channels.size()) {
    co_return std::move(errors.front());
  }
  for (const Error& error : errors) {
    log::error("{}", error.one_line());
  }
  co_return Sent{.sent = true, .detected = std::nullopt, .owed = std::nullopt};
}

asio::awaitable<Result<void>> Outbox::flush(bool send, Ledger& ledger) {
  std::vector<std::vector<std::string>> recipients(held_.size());
  std::ranges::transform(held_, recipients.begin(),
                         [](const Held& held) { return held.notice.message.recipients; });
  const std::vector<std::vector<std::size_t>> groups = group_by_recipients(recipients);
  Result<void> result;
  std::vector<std::size_t> unsent;
  for (const std::vector<std::size_t>& group : groups) {
    if (send && result.ok()) {
      Result<void> sent = co_await send_group(group, unsent, ledger);
      if (!sent) {
        result = std::move(sent);
      }
      continue;
    }
    unsent.insert(unsent.end(), group.begin(), group.end());
  }
  put_back(unsent, ledger);
  held_.clear();
  co_return result;
}

// Sends one set of recipients' held notices on every channel; adds to
// `unsent` those that went out on none, and fails with the first one's
// reason.
asio::awaitable<Result<void>> Outbox::send_group(const std::vector<std::size_t>& group,
                                                 std::vector<std::size_t>& unsent, Ledger& ledger) {
  Group sent;
  co_await send_batches(group, sent);
  std::optional<Error> failure;
  std::vector<std::size_t> went_out;
  for (const std::size_t i : group) {
    std::optional<Error> nowhere = co_await send_beside_batches(held_[i], sent, ledger);
    if (nowhere) {
      unsent.push_back(i);
      if (!failure) {
        failure = std::move(nowhere);
      }
    } else {
      went_out.push_back(i);
    }
  }
  for (const auto& [name, error] : sent.batch_errors) {
    if (error && sent.owed_logged[name]) {
      log_owed({*error});
    }
  }
  if (!went_out.empty()) {
    // As for a notice sent at once, a record's check time is after its mail.
    const UtcTime after = clock_.now();
    for (const std::size_t i : went_out) {
      ledger.sent_at(*held_[i].notice.target, after);
    }
  }
  if (failure) {
    co_return std::move(*failure);
  }
  co_return Result<void>{};
}

// To each channel that takes batches, the group's notices that it serves
// and that queue behind no owed alert there: as one where there are two or
// more.
asio::awaitable<void> Outbox::send_batches(const std::vector<std::size_t>& group, Group& sent) {
  for (const std::unique_ptr<Channel>& channel : channels_) {
    if (!channel->takes_batches()) {
      continue;
    }
    std::vector<Notice> batch;
    for (const std::size_t i : group) {
      const Held& held = held_[i];
      if (channel->serves(*held.notice.target) && !held.stalled.contains(channel->name())) {
        batch.push_back(held.notice);
      }
    }
    if (batch.empty()) {
      continue;
    }
    const UtcTime date = batch.size() > 1 ? clock_.now() : batch.front().detected;
    Result<void> result = co_await channel->send(batch, date);
    sent.batch_errors[std::string(channel->name())] =
        result ? std::nullopt : std::optional<Error>(std::move(result).error());
  }
}

// Sends `held` to its target's channels that take no batches; the batches'
// outcome is in `group`. Owes an alert on the channels it missed (a
// certificate notice is not owed: the next warning is). Returns the reason
// when it went out nowhere.
asio::awaitable<std::optional<Error>> Outbox::send_beside_batches(const Held& held, Group& group,
                                                                  Ledger& ledger) {
  const std::vector<Channel*> channels = serving(*held.notice.target);
  std::vector<std::string> failed;
  std::vector<Error> errors;
  for (Channel* channel : channels) {
    const std::string name(channel->name());
    if (const auto stalled = held.stalled.find(name); stalled != held.stalled.end()) {
      failed.push_back(name);
      errors.emplace_back(stalled->second);
      continue;
    }
    if (channel->takes_batches()) {
      if (const auto batch = group.batch_errors.find(name);
          batch != group.batch_errors.end() && batch->second) {
        failed.push_back(name);
        errors.push_back(*batch->second);
      }
      continue;
    }
    Result<void> sent = co_await send_one(*channel, held.notice);
    if (!sent) {
      failed.push_back(name);
      errors.push_back(std::move(sent).error());
    }
  }
  if (failed.size() == channels.size()) {
    co_return errors.empty()
        ? Error(fmt::format("no channel is set up for {}", held.notice.target->url))
        : std::move(errors.front());
  }
  std::vector<Error> beside;  // a batch's own failure is logged once for the whole batch
  for (std::size_t j = 0; j < failed.size(); ++j) {
    if (held.stalled.contains(failed[j])) {
      continue;
    }
    if (group.batch_errors.contains(failed[j])) {
      group.owed_logged[failed[j]] = true;
    } else {
      beside.push_back(std::move(errors[j]));
    }
  }
  if (!held.notice.is_alert()) {
    for (const Error& error : beside) {
      log::error("{}", error.one_line());
    }
    co_return std::nullopt;
  }
  log_owed(beside);
  if (!failed.empty()) {
    const Notice& notice = held.notice;
    ledger.owe(*notice.target,
               OwedAlert{std::string(notice_kind_name(notice.kind)), std::move(failed),
                         notice.detected, notice.detail, notice.down_since});
  }
  co_return std::nullopt;
}

// Certificate notices first: an alert put back restores the whole record.
void Outbox::put_back(const std::vector<std::size_t>& unsent, Ledger& ledger) const {
  for (const std::size_t i : unsent) {
    if (!held_[i].notice.is_alert()) {
      ledger.put_back(held_[i].notice);
    }
  }
  for (const std::size_t i : unsent) {
    if (held_[i].notice.is_alert()) {
      ledger.put_back(held_[i].notice);
    }
  }
}

}  // namespace siteward
