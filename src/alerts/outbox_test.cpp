/*
 * Tests the outbox against fake channels that record what they take or refuse on demand. The tests
 * without the digest go through turn(), which pays owed alerts before sending the new notice; the
 * digest test goes through hold_and_flush(), which holds the notices and then settles them in a
 * fake ledger. Channels write to the fixture's Desk, so a test sets `failing` there before a run
 * and reads `took` after it. The last test opens its channels through the registry instead of
 * building them by hand.
 */
#include "alerts/outbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "alerts/channel_registry.h"
#include "support/run_coroutine.h"

namespace siteward {
namespace {

using Took = std::map<std::string, std::vector<std::string>>;

// What every fake channel took, "kind url" per notice ("[kind url, ...]"
// for a batch), and which of them fail.
struct Desk {
  // By channel name, in the order taken. A channel that took nothing has no entry at all, which is
  // why the expected maps leave it out.
  Took took;
  std::set<std::string> failing;
};

// Stands in for a real channel: it serves any target, and its name decides whether it fails.
class FakeChannel : public Channel {
 public:
  FakeChannel(Desk& desk, std::string name, bool batches)
      : desk_(desk), name_(std::move(name)), batches_(batches) {}
  [[nodiscard]] std::string_view name() const override { return name_; }
  [[nodiscard]] bool serves(const MonitorTarget& /*target*/) const override { return true; }
  [[nodiscard]] bool takes_batches() const override { return batches_; }
  asio::awaitable<Result<void>> send(std::span<const Notice> notices, UtcTime /*date*/) override {
    // Looked up at each send, and a refusal is not recorded in `took`.
    if (desk_.failing.contains(name_)) {
      co_return Error(fmt::format("{} refused", name_));
    }
    std::vector<std::string> said(notices.size());
    std::ranges::transform(notices, said.begin(), [](const Notice& notice) {
      return fmt::format("{} {}", notice_kind_name(notice.kind), notice.target->url);
    });
    // A batch of one is written without brackets, so "down c" and "[down a, down b]" tell a single
    // send from a digest.
    desk_.took[name_].push_back(said.size() == 1 ? said.front()
                                                 : fmt::format("[{}]", fmt::join(said, ", ")));
    co_return Result<void>{};
  }

 private:
  Desk& desk_;
  std::string name_;
  bool batches_;
};

// A clock that moves on one second at each reading, so two readings never give the same time.
class StepClock : public Clock {
 public:
  UtcTime now() override { return time += std::chrono::seconds(1); }
  UtcTime time{std::chrono::seconds(1'700'000'000)};
};

// Mail (which takes batches) and a pager, a channel only these tests have.
Channels mail_and_pager(Desk& desk) {
  // Mail comes first, the order the outbox expects of its channels and tries them in.
  Channels channels;
  channels.push_back(std::make_unique<FakeChannel>(desk, "mail", true));
  channels.push_back(std::make_unique<FakeChannel>(desk, "pager", false));
  return channels;
}

// The url doubles as the name. Both alerts go to `to`, so targets with the same `to` fall into one
// digest group.
MonitorTarget target(const std::string& url, const std::string& to = "ops@example.com") {
  return MonitorTarget{
      url, url, {url + " down", {to}, "Down."}, AlertConfig{url + " up", {to}, "Up."}};
}

// The notice points at `t`, which must outlive it. The zero time does not matter, as the outbox
// stamps the notice with its own clock.
Notice down(const MonitorTarget& t) {
  return Notice{NoticeKind::down, &t, t.down_alert, "HEAD returned HTTP 503", UtcTime{}};
}

// `minute` counts from the epoch, so a larger one is a later alert.
OwedAlert owed(const std::string& kind, std::vector<std::string> channels, int minute) {
  return OwedAlert{kind, std::move(channels), UtcTime{std::chrono::minutes(minute)}, "d"};
}

// A turn as the cycle takes it: owed alerts first, then the notice; says
// what it came to.
struct Turn {
  bool ok = false;
  std::vector<OwedAlert> owed;  // after the turn
};

// cppcheck-suppress passedByValue ; a coroutine must hold its own copy
asio::awaitable<Turn> turn(Outbox& outbox, const MonitorTarget& t, std::vector<OwedAlert> before,
                           std::optional<Notice> notice) {
  // pay has to come first: it clears the stalled channels and notes those that fail now, and send
  // reads that to queue the new alert behind the old ones.
  Paid paid = co_await outbox.pay(t, before);
  Turn result{.ok = true, .owed = std::move(paid.unpaid)};
  if (notice) {
    Result<Sent> sent = co_await outbox.send(*notice);
    result.ok = sent.ok();
    if (sent && sent->owed) {
      // The newest goes last, which keeps the list oldest first. A notice that went out nowhere is
      // not added: it shows as `ok` being false.
      result.owed.push_back(*sent->owed);
    }
  }
  co_return result;
}

// One line per alert, such as "down pager+mail", so that a mismatch is easy to read.
std::vector<std::string> channels_owed(const std::vector<OwedAlert>& owed) {
  std::vector<std::string> out(owed.size());
  std::ranges::transform(owed, out.begin(), [](const OwedAlert& alert) {
    return fmt::format("{} {}", alert.kind, fmt::join(alert.channels, "+"));
  });
  return out;
}

class OutboxTest : public ::testing::Test {
 protected:
  Turn run(Outbox& outbox, const MonitorTarget& t, std::vector<OwedAlert> before,
           std::optional<Notice> notice) {
    // Returns once the turn has finished, so the references the coroutine holds stay valid
    // throughout.
    return testing::run_coroutine(io_, turn(outbox, t, std::move(before), std::move(notice)));
  }

  asio::io_context io_;
  StepClock clock_;
  Desk desk_;
};

TEST_F(OutboxTest, EachChannelIsTriedOnItsOwnAndOwesWhatItMissed) {
  struct Case {
    std::set<std::string> failing;
    bool ok;
    Took took;
    std::vector<std::string> owed;
  };
  const std::vector<Case> cases = {
      {{}, true, {{"mail", {"down a"}}, {"pager", {"down a"}}}, {}},
      {{"pager"}, true, {{"mail", {"down a"}}}, {"down pager"}},
      {{"mail"}, true, {{"pager", {"down a"}}}, {"down mail"}},
      {{"mail", "pager"}, false, {}, {}},
  };
  const MonitorTarget a = target("a");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("failing {}", fmt::join(c.failing, "+")));
    // Assigned in place: the channels hold a reference to desk_, so its address must stay the
    // same.
    desk_ = Desk{{}, c.failing};
    Outbox outbox(mail_and_pager(desk_), clock_, false);
    const Turn done = run(outbox, a, {}, down(a));
    EXPECT_EQ(done.ok, c.ok);
    EXPECT_EQ(desk_.took, c.took);
    // With both channels failing nothing is owed, because the send itself fails and the whole
    // notice is left to be tried again.
    EXPECT_EQ(channels_owed(done.owed), c.owed);
  }
}

TEST_F(OutboxTest, OwedAlertsGoFirstInOrderAndAFailedChannelHoldsTheRestBehind) {
  const MonitorTarget a = target("a");
  // The third alert names "gone", which no channel bears, beside mail, which works: it is dropped
  // for the one and paid by the other.
  const std::vector<OwedAlert> before = {owed("down", {"pager"}, 1), owed("online", {"pager"}, 2),
                                         owed("down", {"gone", "mail"}, 3)};
  desk_.failing = {"pager"};
  Outbox failing(mail_and_pager(desk_), clock_, false);
  const Turn first = run(failing, a, before, down(a));
  ASSERT_TRUE(first.ok);
  // The pager refused the first and was not asked again; a channel no longer
  // set up is owed nothing.
  EXPECT_EQ(desk_.took, (Took{{"mail", {"down a", "down a"}}}));
  // The last entry is the new notice, not the third old alert: mail took both of those, and the
  // new one queues behind the pager's older alerts without the pager being asked.
  EXPECT_EQ(channels_owed(first.owed),
            (std::vector<std::string>{"down pager", "online pager", "down pager"}));

  desk_ = Desk{};
  // A fresh outbox plays the next cycle, given what the first one left owed. There is no new
  // notice this time, so the pager's list shows the old alerts alone, in their order.
  Outbox back(mail_and_pager(desk_), clock_, false);
  const Turn second = run(back, a, first.owed, std::nullopt);
  EXPECT_TRUE(second.owed.empty());
  EXPECT_EQ(desk_.took, (Took{{"pager", {"down a", "online a", "down a"}}}));
}

TEST_F(OutboxTest, ARecordOwesAtMostTheNewestAlerts) {
  std::vector<OwedAlert> many;
  many.reserve(20);
  // Each alert gets its own minute, so the times checked below show which ones were kept. Twenty
  // must exceed kMostOwedAlerts for any to be dropped.
  for (int i = 0; i < 20; ++i) {
    many.push_back(owed("down", {"pager"}, i));
  }
  const std::vector<OwedAlert> kept = Outbox::keep_latest(target("a"), many);
  ASSERT_EQ(kept.size(), kMostOwedAlerts);
  // The first 20 - kMostOwedAlerts are given up, so the one at that index is now the oldest.
  EXPECT_EQ(kept.front().detected, many[20 - kMostOwedAlerts].detected);
  EXPECT_EQ(kept.back().detected, many.back().detected);
}

// What the digest's ledger was told, in order.
class FakeLedger : public Ledger {
 public:
  // One list for the three kinds of call, so their order relative to each other is checked too.
  std::vector<std::string> told;
  void owe(const MonitorTarget& target, OwedAlert alert) override {
    told.push_back(fmt::format("owe {} {}", target.url, fmt::join(alert.channels, "+")));
  }
  void sent_at(const MonitorTarget& target, UtcTime /*after*/) override {
    told.push_back("sent " + target.url);
  }
  void put_back(const Notice& notice) override { told.push_back("back " + notice.target->url); }
};

asio::awaitable<Result<void>> hold_and_flush(Outbox& outbox, std::span<const Notice> notices,
                                             Ledger& ledger) {
  for (const Notice& notice : notices) {
    // Nothing is owed, but the call still begins the target's turn and clears what the previous
    // one stalled.
    co_await outbox.pay(*notice.target, {});
    Result<Sent> held = co_await outbox.send(notice);
    // With the digest, a send only holds the notice; one that reports it as sent has bypassed the
    // digest.
    if (!held || held->sent) {
      co_return Error("not held");
    }
  }
  co_return co_await outbox.flush(true, ledger);
}

TEST_F(OutboxTest, TheDigestBatchesEachSetOfRecipientsAndPutsBackWhatWentNowhere) {
  struct Case {
    std::set<std::string> failing;
    bool ok;
    Took took;
    std::vector<std::string> told;
  };
  const std::vector<Case> cases = {
      {{},
       true,
       {{"mail", {"[down a, down b]", "down c"}}, {"pager", {"down a", "down b", "down c"}}},
       {"sent a", "sent b", "sent c"}},
      {{"pager"},
       true,
       {{"mail", {"[down a, down b]", "down c"}}},
       {"owe a pager", "owe b pager", "sent a", "sent b", "owe c pager", "sent c"}},
      // Nothing went out for the first group: the cycle stops there.
      {{"mail", "pager"}, false, {}, {"back a", "back b", "back c"}},
  };
  const MonitorTarget a = target("a");
  const MonitorTarget c = target("c", "dev@example.com");
  const MonitorTarget b = target("b");
  // c, with other recipients, is held between a and b, so the batch "[down a, down b]" shows that
  // grouping goes by recipients and not by neighbours.
  const std::array notices{down(a), down(c), down(b)};
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("failing {}", fmt::join(k.failing, "+")));
    desk_ = Desk{{}, k.failing};
    Outbox outbox(mail_and_pager(desk_), clock_, true);
    FakeLedger ledger;
    const Result<void> flushed =
        testing::run_coroutine(io_, hold_and_flush(outbox, notices, ledger));
    EXPECT_EQ(flushed.ok(), k.ok);
    EXPECT_EQ(desk_.took, k.took);
    // Within a group the debts come first, as each notice settles, and the sent times follow once
    // the whole group is through. When the first group fails, c is never tried, yet it is put back
    // after a and b.
    EXPECT_EQ(ledger.told, k.told);
  }
}

// A channel of its own kind, here set up by a server named "pager": one class and one
// line in a list of kinds is all it takes.
bool pager_set_up(const Config& config) { return config.smtp.server == "pager"; }

// Where open_pager finds the desk: the registry takes a plain function pointer, which cannot
// capture the fixture. It must be set before open_channels runs.
Desk* pager_desk = nullptr;

Result<std::unique_ptr<Channel>> open_pager(const Config& /*config*/,
                                            const ChannelContext& /*context*/) {
  return std::unique_ptr<Channel>(std::make_unique<FakeChannel>(*pager_desk, "pager", false));
}

TEST_F(OutboxTest, ANewChannelIsOneMoreKindInTheRegistry) {
  // A copy, so the added kind stays within this test.
  std::vector<ChannelKind> kinds(channel_kinds().begin(), channel_kinds().end());
  kinds.push_back(ChannelKind{"pager", {}, &pager_set_up, &open_pager});
  pager_desk = &desk_;
  Result<std::unique_ptr<HttpClient>> client = build_http_client(io_, 5);
  ASSERT_TRUE(client) << client.error().one_line();
  const ChannelContext context{**client, io_, true, std::chrono::seconds(1)};
  Config config;
  // This is what pager_set_up looks for; without it the pager would not be opened.
  config.smtp.server = "pager";
  Result<Channels> opened = open_channels(kinds, config, context);
  ASSERT_TRUE(opened) << opened.error().one_line();
  std::vector<std::string_view> names(opened->size());
  std::ranges::transform(*opened, names.begin(),
                         [](const std::unique_ptr<Channel>& channel) { return channel->name(); });
  // The registry's other kinds are absent because this config does not set them up. The names are
  // compared before the channels move into the outbox.
  EXPECT_EQ(names, (std::vector<std::string_view>{"mail", "pager"}));

  Outbox outbox(std::move(opened).value(), clock_, false);
  const MonitorTarget a = target("a");
  EXPECT_TRUE(run(outbox, a, {}, down(a)).ok);  // mail only logs: a dry run
  EXPECT_EQ(desk_.took, (Took{{"pager", {"down a"}}}));
  // desk_ goes away with the fixture, so the pointer must not be left aimed at it.
  pager_desk = nullptr;
}

}  // namespace
}  // namespace siteward
