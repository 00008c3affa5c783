#include "checking/cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "mail/digest.h"
#include "state/state_file.h"
#include "support/run_coroutine.h"
#include "support/scoped_env.h"
#include "support/servers.h"
#include "support/temp_dir.h"

namespace siteward {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class FakeProber : public Prober {
 public:
  std::map<std::string, bool> online;         // URL -> up?
  std::map<std::string, std::string> causes;  // URL -> why its requests failed
  // URL -> the certificates its https answer came with, one per host on the way
  std::map<std::string, std::vector<PeerCertificate>> certificates;
  std::map<std::string, std::string> local_failures;      // URL -> what this machine ran out of
  std::map<std::string, std::chrono::milliseconds> took;  // URL -> how long its answer took
  std::vector<std::string> probed;
  bool out_of_memory = false;                          // every probe throws std::bad_alloc
  std::function<void(std::string_view)> before_probe;  // runs before each probe

  // A target with a check is looked up by its record key first.
  asio::awaitable<CheckOutcome> check(std::string_view url, const ResponseCheck& check,
                                      std::uint8_t /*retries*/) override {
    if (before_probe) {
      before_probe(url);
    }
    probed.emplace_back(url);
    if (out_of_memory) {
      throw std::bad_alloc();
    }
    const auto judged = online.find(record_key(url, check));
    const bool up = judged != online.end() ? judged->second : online.at(std::string(url));
    const auto cause = causes.find(std::string(url));
    CheckOutcome outcome{up, up ? "HEAD returned HTTP 200 OK" : "HEAD returned HTTP 503",
                         cause == causes.end() ? "" : cause->second};
    if (const auto found = certificates.find(std::string(url)); found != certificates.end()) {
      outcome.certificates = found->second;
    }
    if (const auto found = took.find(std::string(url)); found != took.end() && up) {
      outcome.slow = check.slow_by(found->second);
    }
    if (const auto found = local_failures.find(std::string(url)); found != local_failures.end()) {
      outcome.online = false;
      outcome.local_failure = found->second;
    }
    co_return outcome;
  }
};

struct SentMail {
  std::string kind;
  std::string url;
  std::string subject;
  bool operator==(const SentMail&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SentMail& mail) {
  return out << mail.kind << " " << mail.url << " " << mail.subject;
}

// Opens a fake mail channel, and a fake channel for each of
// `extra_channels`. Mail records every mail and fails the send whose
// subject is `fail_subject`; the others record "kind url" per alert.
class FakeMail : public ChannelFactory {
 public:
  std::vector<SentMail> sent;
  std::string fail_subject;
  bool fail_notices = false;
  bool fail_digests = false;
  std::vector<Digest> digests;  // every digest sent
  std::optional<Error> open_error;
  std::vector<UtcTime> detected;                   // of every mail sent
  std::vector<std::optional<UtcTime>> down_since;  // of every mail sent
  std::function<void()> after_send;                // runs after each mail sent
  int opened = 0;
  // The channels beside mail, and what each took: "kind url" per alert.
  std::vector<std::string> extra_channels;
  std::set<std::string> failing_channels;  // "mail" fails every mail
  std::map<std::string, std::vector<std::string>> delivered;

  Result<Channels> open(const Config& /*config*/, bool /*dry_run*/) override {
    if (open_error) {
      return *open_error;
    }
    ++opened;
    Channels channels(1 + extra_channels.size());
    channels.front() = std::make_unique<Mail>(*this);
    std::ranges::transform(extra_channels, channels.begin() + 1, [this](const std::string& name) {
      return std::make_unique<Other>(*this, name);
    });
    return channels;
  }

 private:
  class Mail : public Channel {
   public:
    explicit Mail(FakeMail& owner) : owner_(owner) {}
    [[nodiscard]] std::string_view name() const override { return "mail"; }
    [[nodiscard]] bool serves(const MonitorTarget& /*target*/) const override { return true; }
    [[nodiscard]] bool takes_batches() const override { return true; }
    asio::awaitable<Result<void>> send(std::span<const Notice> notices, UtcTime date) override {
      if (notices.size() > 1) {
        co_return send_digest(notices, date);
      }
      const Notice& notice = notices.front();
      if (!notice.is_alert()) {
        co_return send_notice(notice);
      }
      if (notice.message.subject == owner_.fail_subject ||
          owner_.failing_channels.contains("mail")) {
        co_return Error("connection refused").context("failed to send alert email");
      }
      owner_.sent.push_back(
          {std::string(notice_kind_name(notice.kind)), notice.target->url, notice.message.subject});
      owner_.detected.push_back(notice.detected);
      owner_.down_since.push_back(notice.down_since);
      if (owner_.after_send) {
        owner_.after_send();
      }
      co_return Result<void>{};
    }

   private:
    Result<void> send_notice(const Notice& notice) {
      if (owner_.fail_notices) {
        return Error("connection refused").context("failed to send alert email");
      }
      owner_.sent.push_back({"certificate", notice.target->url, notice.message.subject});
      return {};
    }
    // Recorded as a mail of kind "digest" for the URLs it lists.
    Result<void> send_digest(std::span<const Notice> notices, UtcTime date) {
      if (owner_.fail_digests || owner_.failing_channels.contains("mail")) {
        return Error("connection refused").context("failed to send alert email");
      }
      Digest digest{.recipients = notices.front().message.recipients, .entries = {}, .date = date};
      std::string urls;
      for (const Notice& listed : notices) {
        urls += (urls.empty() ? "" : " ") + listed.target->url;
        const std::string& body = listed.message.body;
        digest.entries.push_back(
            {std::string(notice_kind_name(listed.kind)), listed.target->name, listed.target->url,
             listed.message.subject,
             listed.is_alert() ? listed.detail : body.substr(0, body.find('\n')), listed.detected,
             listed.down_since});
      }
      owner_.sent.push_back({"digest", urls, digest_subject(digest.entries)});
      owner_.digests.push_back(digest);
      return {};
    }

    FakeMail& owner_;
  };

  class Other : public Channel {
   public:
    Other(FakeMail& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    [[nodiscard]] std::string_view name() const override { return name_; }
    [[nodiscard]] bool serves(const MonitorTarget& /*target*/) const override { return true; }
    asio::awaitable<Result<void>> send(std::span<const Notice> notices, UtcTime /*date*/) override {
      if (owner_.failing_channels.contains(name_)) {
        co_return Error(fmt::format("{} refused", name_));
      }
      const Notice& notice = notices.front();
      owner_.delivered[name_].push_back(
          fmt::format("{} {}", notice_kind_name(notice.kind), notice.target->url));
      co_return Result<void>{};
    }

   private:
    FakeMail& owner_;
    std::string name_;
  };
};

struct Recorded {
  std::string url;
  bool online;
  bool changed;
  UtcTime checked;
  bool operator==(const Recorded&) const = default;
};

class FakeObserver : public CycleObserver {
 public:
  std::vector<Recorded> results;
  void recorded(const TargetResult& r) override {
    EXPECT_GE(r.probe_time.count(), 0);
    results.push_back({r.target.url, r.outcome.online, r.changed, r.checked});
  }
};

// The URL, up/down and down-alert flag of every check handed over.
class FakeHistory : public HistorySink {
 public:
  std::vector<std::tuple<std::string, bool, bool>> checks;
  void write(std::span<const CheckRecord> written) override {
    std::ranges::transform(written, std::back_inserter(checks), [](const CheckRecord& check) {
      return std::tuple(check.url, check.online, check.down_alert);
    });
  }
};

class FakeClock : public Clock {
 public:
  UtcTime time{std::chrono::seconds(1'700'000'000)};
  UtcTime now() override { return time += std::chrono::seconds(1); }
};

// One entry of the target file; `online_subject` empty means no online alert.
std::string entry(const std::string& url, const std::string& subject,
                  const std::string& online_subject = "",
                  const std::string& to = "ops@example.com") {
  std::string text = "---\n## " + subject + "\nurl: " + url + "\nSubject: " + subject +
                     " down\nTo: " + to + "\nBody:\n" + subject + " stopped answering.\n";
  if (!online_subject.empty()) {
    text += "Online Subject: " + online_subject + "\n";
  }
  return text;
}

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.config = dir_.path() / "urls.md";
    options_.state = dir_.path() / "state.json";
  }

  void write_targets(const std::string& entries) const {
    std::ofstream(options_.config) << "SMTP_SERVER=smtp.example.com\n"
                                      "SMTP_FROM_ADDRESS=monitor@example.com\n"
                                   << entries;
  }

  void store(const std::map<std::string, bool>& online) const {
    StateFile state;
    for (const auto& [url, up] : online) {
      state.urls[url] = UrlState{up, UtcTime{}, "before"};
    }
    ASSERT_TRUE(save_state(options_.state, state));
  }

  std::map<std::string, bool> stored() const {
    Result<StateFile> state = load_state(options_.state);
    EXPECT_TRUE(state) << state.error().one_line();
    std::map<std::string, bool> online;
    for (const auto& [url, s] : state->urls) {
      online[url] = s.online;
    }
    return online;
  }

  Result<void> cycle() {
    Result<CycleEnd> end = cycle_end();
    if (!end) {
      return std::move(end).error();
    }
    return {};
  }

  Result<CycleEnd> cycle_end() {
    ::testing::internal::CaptureStdout();
    std::optional<Result<CycleEnd>> result =
        siteward::testing::run_coroutine(io_, held(run_cycle(options_, ports())));
    log_ = ::testing::internal::GetCapturedStdout();
    return std::move(*result);
  }

  CyclePorts ports() {
    CyclePorts ports{prober_, mail_, clock_, &observer_, &stop_};
    ports.history = history_;
    return ports;
  }

  // A Result has no empty state, which running a coroutine to a future needs.
  static asio::awaitable<std::optional<Result<CycleEnd>>> held(
      asio::awaitable<Result<CycleEnd>> task) {
    co_return co_await std::move(task);
  }

  // The program's messages of the last cycle, without timestamp and level.
  std::vector<std::string> messages() const {
    const std::vector<std::string_view> lines = split_lines(log_);
    std::vector<std::string> found(lines.size());
    std::transform(lines.begin(), lines.end(), found.begin(), [](std::string_view line) {
      return std::string(line.substr(line.find(" siteward: ") + 11));
    });
    return found;
  }

  siteward::testing::ScopedSmtpEnv env_;  // the target file sets SMTP_*
  siteward::testing::TempDir dir_;
  asio::io_context io_;
  CycleOptions options_;
  FakeProber prober_;
  FakeMail mail_;
  FakeClock clock_;
  FakeObserver observer_;
  bool stop_ = false;
  HistorySink* history_ = nullptr;
  std::string log_;
};

TEST_F(CycleTest, TransitionTable) {
  struct Case {
    std::optional<bool> stored;  // none: never seen
    bool up;
    bool has_online_alert;
    std::vector<SentMail> mails;
    bool back_up_line;
    bool changed;  // as the observer is told
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, true, {}, false, false},
      {std::nullopt, false, true, {{"down", "http://a/", "A down"}}, false, true},
      {true, true, true, {}, false, false},
      {true, false, true, {{"down", "http://a/", "A down"}}, false, true},
      {false, false, true, {}, false, false},
      {false, true, true, {{"online", "http://a/", "A back"}}, false, true},
      {false, true, false, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stored " << (c.stored ? *c.stored : -1) << " up " << c.up
                                      << " online alert " << c.has_online_alert);
    std::filesystem::remove(options_.state);
    if (c.stored) {
      store({{"http://a/", *c.stored}});
    }
    write_targets(entry("http://a/", "A", c.has_online_alert ? "A back" : ""));
    prober_.online = {{"http://a/", c.up}};
    mail_.sent.clear();
    observer_.results.clear();

    ASSERT_TRUE(cycle());
    EXPECT_EQ(mail_.sent, c.mails);
    EXPECT_EQ(observer_.results,
              std::vector<Recorded>({{"http://a/", c.up, c.changed, clock_.time}}));
    EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", c.up}}));
    EXPECT_EQ(log_.find("no online alert configured for http://a/; state changed back to up") !=
                  std::string::npos,
              c.back_up_line);
  }
}

TEST_F(CycleTest, LogsOneLinePerTargetInFileOrder) {
  const siteward::testing::ScopedEnv no_color("NO_COLOR", "1");
  log::init();
  write_targets(entry("http://b/", "B") + entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}, {"http://b/", true}};
  ASSERT_TRUE(cycle());
  EXPECT_THAT(prober_.probed, ElementsAre("http://b/", "http://a/"));
  const auto up = log_.find("INFO siteward: UP   http://b/ (HEAD returned HTTP 200 OK)");
  const auto down = log_.find("WARN siteward: DOWN http://a/ (HEAD returned HTTP 503)");
  ASSERT_NE(up, std::string::npos) << log_;
  ASSERT_NE(down, std::string::npos) << log_;
  EXPECT_LT(up, down);
  log::init();
}

TEST_F(CycleTest, LogsTheCauseOfFailedRequestsRightAfterTheDownLine) {
  const siteward::testing::ScopedEnv no_color("NO_COLOR", "1");
  log::init();
  write_targets(entry("http://a/", "A") + entry("http://b/", "B") + entry("http://c/", "C"));
  prober_.online = {{"http://a/", false}, {"http://b/", false}, {"http://c/", true}};
  prober_.causes = {{"http://a/", "HEAD: Could not resolve host: a; GET: Timeout was reached"},
                    {"http://c/", "HEAD: Timeout was reached"}};
  ASSERT_TRUE(cycle());
  EXPECT_THAT(messages(), ElementsAre("DOWN http://a/ (HEAD returned HTTP 503)",
                                      "  HEAD: Could not resolve host: a; GET: Timeout was reached",
                                      "DOWN http://b/ (HEAD returned HTTP 503)",
                                      "UP   http://c/ (HEAD returned HTTP 200 OK)"));
  EXPECT_THAT(log_, HasSubstr(" WARN siteward:   HEAD: Could not resolve host"));
  EXPECT_EQ(load_state(options_.state)->urls.at("http://a/").last_detail, "HEAD returned HTTP 503");
  log::init();
}

TEST_F(CycleTest, RecordsTimeAndDetailOfEveryProbe) {
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}};
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(cycle());
  EXPECT_EQ(mail_.sent.size(), 1U) << "a target that stays down is mailed once";
  Result<StateFile> state = load_state(options_.state);
  ASSERT_TRUE(state);
  const UrlState& a = state->urls.at("http://a/");
  EXPECT_EQ(a.last_detail, "HEAD returned HTTP 503");
  EXPECT_EQ(a.last_checked, clock_.time);
}

// The mail's Detected time is read while it is composed, after the decision;
// the record's check time after the mail went out.
TEST_F(CycleTest, DetectedIsReadForTheMailAndTheCheckTimeAfterIt) {
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}};
  const UtcTime start = clock_.time;
  std::optional<UtcTime> clock_at_send;
  mail_.after_send = [&] { clock_at_send = clock_.time; };
  ASSERT_TRUE(cycle());
  ASSERT_EQ(mail_.detected.size(), 1U);
  EXPECT_GT(mail_.detected[0], start + std::chrono::seconds(1)) << "read after the decision";
  EXPECT_EQ(mail_.detected[0], clock_at_send);
  const UrlState a = load_state(options_.state)->urls.at("http://a/");
  EXPECT_GT(a.last_checked, mail_.detected[0]);
}

TEST_F(CycleTest, SameUrlTwiceSharesOneEntryAndOneAlert) {
  write_targets(entry("http://a/", "First") + entry("http://a/", "Second"));
  prober_.online = {{"http://a/", false}};
  ASSERT_TRUE(cycle());
  EXPECT_THAT(prober_.probed, ElementsAre("http://a/", "http://a/"));
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "First down"}}));
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", false}}));
}

TEST_F(CycleTest, SameUrlWithOtherChecksKeepsARecordPerCheck) {
  const std::string welcome = "http://a/ [Expect \"Welcome\"]";
  const std::string no_error = "http://a/ [Status 200-299; Expect not \"Error\"]";
  write_targets(entry("http://a/", "Plain") + entry("http://a/", "Welcome") + "Expect: Welcome\n" +
                entry("http://a/", "NoError") + "Status: 200-299\nExpect not: Error\n");
  prober_.online = {{"http://a/", true}, {welcome, false}, {no_error, true}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(cycle());
    EXPECT_EQ(stored(), (std::map<std::string, bool>{
                            {"http://a/", true}, {welcome, false}, {no_error, true}}));
  }
  // Each entry is judged against its own record: one down mail, not a pair
  // of mails in every cycle.
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "Welcome down"}}));
  EXPECT_THAT(prober_.probed, ::testing::Each(std::string("http://a/")));
}

TEST_F(CycleTest, ASlowAnswerIsLoggedAfterItsUpLineAndKeptInItsRecordOnly) {
  using std::chrono::milliseconds;
  const siteward::testing::ScopedEnv no_color("NO_COLOR", "1");
  log::init();
  write_targets(entry("http://slow/", "Slow") + "Slow: 1000\n" + entry("http://fast/", "Fast") +
                "Slow: 1000\n" + entry("http://no-threshold/", "None") +
                entry("http://down/", "Down") + "Slow: 1000\n");
  prober_.online = {{"http://slow/", true},
                    {"http://fast/", true},
                    {"http://no-threshold/", true},
                    {"http://down/", false}};
  prober_.took = {{"http://slow/", milliseconds(1234)},
                  {"http://fast/", milliseconds(1000)},
                  {"http://no-threshold/", milliseconds(60'000)},
                  {"http://down/", milliseconds(5000)}};
  ASSERT_TRUE(cycle());
  EXPECT_THAT(messages(), ElementsAre("UP   http://slow/ (HEAD returned HTTP 200 OK)",
                                      "SLOW http://slow/ (1234 ms > 1000 ms)",
                                      "UP   http://fast/ (HEAD returned HTTP 200 OK)",
                                      "UP   http://no-threshold/ (HEAD returned HTTP 200 OK)",
                                      "DOWN http://down/ (HEAD returned HTTP 503)"));
  EXPECT_THAT(log_, HasSubstr(" WARN siteward: SLOW http://slow/"));
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://down/", "Down down"}}));
  const auto slow_records = [this] {
    std::map<std::string, std::optional<std::uint32_t>> found;
    const Result<StateFile> state = load_state(options_.state);
    if (!state) {
      ADD_FAILURE() << state.error().one_line();
      return found;
    }
    for (const auto& [url, record] : state->urls) {
      found[url] = record.slow_ms;
    }
    return found;
  };
  EXPECT_EQ(slow_records(), (std::map<std::string, std::optional<std::uint32_t>>{
                                {"http://down/", std::nullopt},
                                {"http://fast/", std::nullopt},
                                {"http://no-threshold/", std::nullopt},
                                {"http://slow/", 1234}}));
  // Fast again: the record forgets it was slow.
  prober_.took["http://slow/"] = milliseconds(20);
  ASSERT_TRUE(cycle());
  EXPECT_EQ(slow_records().at("http://slow/"), std::nullopt);
  EXPECT_EQ(mail_.sent.size(), 1U);
  log::init();
}

TEST_F(CycleTest, KeepsEntriesOfRemovedUrls) {
  store({{"http://gone/", false}});
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", true}};
  ASSERT_TRUE(cycle());
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", true}, {"http://gone/", false}}));
}

// A's mail went out before B's failed: A's record is kept, so A is neither
// mailed twice nor, once back up, left without its back-online mail; B and
// the targets after it keep their old records and are tried again.
TEST_F(CycleTest, FailedMailKeepsWhatWentOutAndRetriesTheRest) {
  write_targets(entry("http://a/", "A", "A back") + entry("http://b/", "B") +
                entry("http://c/", "C"));
  store({{"http://b/", true}});
  prober_.online = {{"http://a/", false}, {"http://b/", false}, {"http://c/", false}};
  mail_.fail_subject = "B down";

  const Result<void> failed = cycle();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "failed to send alert email: connection refused");
  EXPECT_THAT(prober_.probed, ElementsAre("http://a/", "http://b/"));
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", false}, {"http://b/", true}}));

  mail_.fail_subject.clear();
  prober_.online.at("http://a/") = true;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"},
                                               {"online", "http://a/", "A back"},
                                               {"down", "http://b/", "B down"},
                                               {"down", "http://c/", "C down"}}));
}

// A shutdown between two targets' turns ends the cycle there: what was
// committed is saved, the rest keeps its old records.
// A channel that fails while another takes the alert is owed it: the cycle
// goes on, the record says which channels still owe what, and the next cycle
// sends it on those alone, whatever the target does meanwhile. An alert that
// no channel took fails the cycle, as a failed mail always did.
TEST_F(CycleTest, ChannelsThatFailAreOwedTheAlertAndGetItAloneNextCycle) {
  using Delivered = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::set<std::string> failing;  // in the first cycle
    bool first_ok;
    std::vector<std::string> owed;  // channels owed after the first cycle
    bool second_up;
    // what the second cycle sent: mails, and per channel beside mail
    std::vector<SentMail> second_mails;
    Delivered second_delivered;
  };
  const SentMail down{"down", "http://a/", "A down"};
  const SentMail back{"online", "http://a/", "A back"};
  const std::vector<Case> cases = {
      {{"webhook"}, true, {"webhook"}, false, {}, {{"webhook", {"down http://a/"}}}},
      {{"webhook", "command"},
       true,
       {"webhook", "command"},
       false,
       {},
       {{"webhook", {"down http://a/"}}, {"command", {"down http://a/"}}}},
      {{"mail"}, true, {"mail"}, false, {down}, {}},
      // Back up meanwhile: the owed down alert first, then the online alert everywhere.
      {{"webhook"},
       true,
       {"webhook"},
       true,
       {back},
       {{"webhook", {"down http://a/", "online http://a/"}}, {"command", {"online http://a/"}}}},
      {{"mail", "webhook", "command"},
       false,
       {},
       false,
       {down},
       {{"webhook", {"down http://a/"}}, {"command", {"down http://a/"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "failing " << c.failing.size() << " first "
                                      << *c.failing.begin() << " up " << c.second_up);
    std::filesystem::remove(options_.state);
    write_targets(entry("http://a/", "A", "A back"));
    mail_.extra_channels = {"webhook", "command"};
    mail_.failing_channels = c.failing;
    mail_.sent.clear();
    mail_.delivered.clear();
    prober_.online = {{"http://a/", false}};

    EXPECT_EQ(cycle().ok(), c.first_ok) << log_;
    Result<StateFile> state = load_state(options_.state);
    ASSERT_TRUE(state) << state.error().one_line();
    if (c.owed.empty()) {
      EXPECT_FALSE(state->urls.contains("http://a/"));
    } else {
      const UrlState& a = state->urls.at("http://a/");
      ASSERT_EQ(a.owed.size(), 1U);
      EXPECT_EQ(a.owed[0].kind, "down");
      EXPECT_EQ(a.owed[0].channels, c.owed);
      EXPECT_EQ(a.owed[0].detail, "HEAD returned HTTP 503");
    }

    mail_.failing_channels.clear();
    mail_.sent.clear();
    mail_.delivered.clear();
    prober_.online = {{"http://a/", c.second_up}};
    ASSERT_TRUE(cycle());
    EXPECT_EQ(mail_.sent, c.second_mails);
    EXPECT_EQ(mail_.delivered, c.second_delivered);
    EXPECT_THAT(load_state(options_.state)->urls.at("http://a/").owed, IsEmpty());
  }
}

TEST_F(CycleTest, AnOwedAlertThatFailsAgainStaysOwedAndNewOnesQueueBehindIt) {
  write_targets(entry("http://a/", "A", "A back"));
  mail_.extra_channels = {"webhook"};
  mail_.failing_channels = {"webhook"};
  prober_.online = {{"http://a/", false}};
  ASSERT_TRUE(cycle());
  prober_.online = {{"http://a/", true}};
  ASSERT_TRUE(cycle());
  const std::vector<OwedAlert> owed = load_state(options_.state)->urls.at("http://a/").owed;
  ASSERT_EQ(owed.size(), 2U);
  EXPECT_EQ(owed[0].kind, "down");
  EXPECT_EQ(owed[1].kind, "online");
  EXPECT_THAT(mail_.sent, ElementsAre(SentMail{"down", "http://a/", "A down"},
                                      SentMail{"online", "http://a/", "A back"}));
  std::size_t refusals = 0;
  for (std::size_t at = log_.find("webhook refused"); at != std::string::npos;
       at = log_.find("webhook refused", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 1U) << "the online alert queued behind the owed one, untried\n" << log_;

  mail_.extra_channels.clear();  // the webhook taken out of the settings: nothing is owed
  ASSERT_TRUE(cycle());
  EXPECT_THAT(load_state(options_.state)->urls.at("http://a/").owed, IsEmpty());
}

// A webhook that comes back gets what it was owed in the order it happened.
TEST_F(CycleTest, AChannelThatComesBackGetsItsAlertsInOrder) {
  write_targets(entry("http://a/", "A", "A back"));
  mail_.extra_channels = {"webhook"};
  mail_.failing_channels = {"webhook"};
  for (const bool up : {false, true, false}) {
    prober_.online = {{"http://a/", up}};
    ASSERT_TRUE(cycle());
  }
  mail_.failing_channels.clear();
  ASSERT_TRUE(cycle());
  EXPECT_THAT(mail_.delivered["webhook"],
              ElementsAre("down http://a/", "online http://a/", "down http://a/"));
  EXPECT_THAT(load_state(options_.state)->urls.at("http://a/").owed, IsEmpty());
}

// A channel that never comes back owes at most a bounded number of alerts:
// the oldest give way, and the log says so.
TEST_F(CycleTest, OwedAlertsAreBoundedTheOldestGivingWay) {
  write_targets(entry("http://a/", "A", "A back"));
  mail_.extra_channels = {"webhook"};
  mail_.failing_channels = {"webhook"};
  constexpr int kChanges = 18;
  for (int change = 0; change < kChanges; ++change) {
    prober_.online = {{"http://a/", change % 2 == 1}};
    ASSERT_TRUE(cycle()) << change;
  }
  const std::vector<OwedAlert> owed = load_state(options_.state)->urls.at("http://a/").owed;
  ASSERT_EQ(owed.size(), 16U);
  EXPECT_EQ(owed.front().kind, "down") << "the first two alerts gave way";
  EXPECT_EQ(owed.back().kind, "online");
  // The kinds alternate, so only the times tell the latest 16 from the first.
  std::vector<UtcTime> owed_detected;
  std::ranges::transform(owed, std::back_inserter(owed_detected),
                         [](const OwedAlert& alert) { return alert.detected; });
  ASSERT_EQ(mail_.detected.size(), static_cast<std::size_t>(kChanges));
  EXPECT_EQ(owed_detected, std::vector<UtcTime>(mail_.detected.end() - 16, mail_.detected.end()));
  EXPECT_THAT(log_, HasSubstr("http://a/ owes more than 16 alerts; the oldest 1 will not be sent "
                              "again"));
  EXPECT_EQ(mail_.sent.size(), static_cast<std::size_t>(kChanges)) << "mail took every alert";
}

TEST_F(CycleTest, ShutdownBetweenMailsKeepsWhatWentOut) {
  write_targets(entry("http://a/", "A") + entry("http://b/", "B") + entry("http://c/", "C"));
  prober_.online = {{"http://a/", false}, {"http://b/", false}, {"http://c/", false}};
  mail_.after_send = [this] { stop_ = true; };
  const Result<void> stopped = cycle();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().one_line(), "shutdown requested");
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"}}));
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", false}}));

  stop_ = false;
  mail_.after_send = nullptr;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"},
                                               {"down", "http://b/", "B down"},
                                               {"down", "http://c/", "C down"}}));
}

// Running out of descriptors or memory is this machine's failure, not the
// target's: no DOWN, no mail, no record changed because of it.
TEST_F(CycleTest, LocalResourceFailureIsTheCyclesErrorNeverADown) {
  write_targets(entry("http://a/", "A") + entry("http://b/", "B") + entry("http://c/", "C"));
  store({{"http://b/", true}});
  prober_.online = {{"http://a/", false}, {"http://b/", true}, {"http://c/", true}};
  prober_.local_failures = {{"http://b/", "Too many open files"}};
  const Result<void> failed = cycle();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(),
            "cannot check http://b/: siteward itself ran out of a resource: Too many open files");
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"}}));
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", false}, {"http://b/", true}}));
  EXPECT_EQ(log_.find("DOWN http://b/"), std::string::npos) << log_;
}

TEST_F(CycleTest, EarlyFailuresProbeNothingAndWriteNothing) {
  write_targets("no entries here\n");
  Result<void> empty = cycle();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().one_line(), "no URL entries found in " + options_.config.string());

  write_targets(entry("http://a/", "A"));
  mail_.open_error = Error("invalid SMTP server name x");
  Result<void> no_mail = cycle();
  ASSERT_FALSE(no_mail);
  EXPECT_EQ(no_mail.error().one_line(), "invalid SMTP server name x");

  mail_.open_error.reset();
  std::filesystem::create_directory(options_.state);
  Result<void> bad_state = cycle();
  ASSERT_FALSE(bad_state);
  EXPECT_THAT(bad_state.error().one_line(), HasSubstr("failed to read state file"));

  options_.config = dir_.path() / "missing.md";
  Result<void> no_file = cycle();
  ASSERT_FALSE(no_file);
  EXPECT_THAT(no_file.error().one_line(), HasSubstr("failed to read config file"));
  EXPECT_THAT(prober_.probed, IsEmpty());
}

// An exception never gets past the cycle: it is the cycle's error, so the
// loop logs it and goes on, and nothing of that cycle is saved.
TEST_F(CycleTest, ExceptionFailsOnlyItsCycle) {
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}};
  prober_.out_of_memory = true;
  Result<void> failed = cycle();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "probing stopped: std::bad_alloc");
  EXPECT_FALSE(std::filesystem::exists(options_.state));

  prober_.out_of_memory = false;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", false}}));
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"}}));
}

TEST_F(CycleTest, UnwritableStateStillMailsEveryCycle) {
  write_targets(entry("http://a/", "A"));
  options_.state = dir_.path() / "no-such-dir" / "state.json";
  prober_.online = {{"http://a/", false}};
  for (int i = 0; i < 2; ++i) {
    Result<void> result = cycle();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().one_line(), HasSubstr("failed to write"));
  }
  EXPECT_EQ(mail_.sent.size(), 2U);
}

// The alert policy over several cycles of one target: which cycle mails
// what, and what it logs (the fake mail logs nothing of its own).
class PolicyCycleTest : public CycleTest {
 protected:
  void SetUp() override {
    CycleTest::SetUp();
    log::init();
  }
  void TearDown() override { log::init(); }

  const siteward::testing::ScopedEnv no_color_{"NO_COLOR", "1"};
};

TEST_F(PolicyCycleTest, ConfirmationAndRecovery) {
  struct Cycle {
    bool up;
    std::vector<std::string> messages;
    std::vector<std::string> mails;  // kinds
  };
  struct Case {
    const char* name;
    std::uint8_t confirm;
    std::vector<Cycle> cycles;
  };
  const std::string down = "DOWN http://a/ (HEAD returned HTTP 503)";
  const std::string up = "UP   http://a/ (HEAD returned HTTP 200 OK)";
  const std::vector<Case> cases = {
      {"confirmed on the third",
       3,
       {{false, {down + " [1 of 3, not alerted yet]"}, {}},
        {false, {down + " [2 of 3, not alerted yet]"}, {}},
        {false, {down}, {"down"}},
        {false, {down}, {}},
        // The outage began with the first failed cycle, ten readings of the
        // fake clock (one second each) before: two per cycle (its start and
        // the decision), and two more for the down mail's Detected time and
        // the check time after it.
        {true, {up + " [down for 10 s]"}, {"online"}}}},
      {"a blip recovers unannounced",
       3,
       {{false, {down + " [1 of 3, not alerted yet]"}, {}},
        {false, {down + " [2 of 3, not alerted yet]"}, {}},
        {true, {up, "http://a/ recovered after 2 unconfirmed down cycles; no alert sent"}, {}},
        {false, {down + " [1 of 3, not alerted yet]"}, {}}}},
      {"the defaults",
       1,
       {{false, {down}, {"down"}}, {false, {down}, {}}, {true, {up}, {"online"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(options_.state);
    write_targets(entry("http://a/", "A", "A back"));
    options_.policy.confirm_cycles = c.confirm;
    for (std::size_t i = 0; i < c.cycles.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "cycle " << i + 1);
      prober_.online = {{"http://a/", c.cycles[i].up}};
      mail_.sent.clear();
      ASSERT_TRUE(cycle());
      EXPECT_EQ(messages(), c.cycles[i].messages);
      std::vector<std::string> kinds(mail_.sent.size());
      std::transform(mail_.sent.begin(), mail_.sent.end(), kinds.begin(),
                     [](const SentMail& mail) { return mail.kind; });
      EXPECT_EQ(kinds, c.cycles[i].mails);
    }
  }
}

TEST_F(PolicyCycleTest, FailedMailNeitherCountsTwiceNorSkipsTheAlert) {
  options_.policy.confirm_cycles = 2;
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}};
  ASSERT_TRUE(cycle());
  const std::string counted = render_state(*load_state(options_.state));
  EXPECT_EQ(load_state(options_.state)->urls.at("http://a/").failures, 1U);

  mail_.fail_subject = "A down";
  ASSERT_FALSE(cycle());
  EXPECT_EQ(render_state(*load_state(options_.state)), counted);

  mail_.fail_subject.clear();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"}}));
  const UrlState a = load_state(options_.state)->urls.at("http://a/");
  EXPECT_FALSE(a.online);
  EXPECT_EQ(a.failures, std::nullopt);
  EXPECT_LT(a.last_alert, a.last_checked);
  EXPECT_EQ(a.last_alert, mail_.detected.at(0));
}

TEST_F(PolicyCycleTest, SameUrlTwiceCountsOncePerCycle) {
  options_.policy.confirm_cycles = 2;
  write_targets(entry("http://a/", "First") + entry("http://a/", "Second"));
  prober_.online = {{"http://a/", false}};
  ASSERT_TRUE(cycle());
  EXPECT_EQ(load_state(options_.state)->urls.at("http://a/").failures, 1U);
  EXPECT_THAT(mail_.sent, IsEmpty());
  ASSERT_TRUE(cycle());
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "First down"}}));
}

TEST_F(PolicyCycleTest, ReminderRepeatsTheDownAlertWithTheOutageStart) {
  options_.policy.remind_every = std::chrono::hours(4);
  const UtcTime since = clock_.time - std::chrono::hours(9);
  const UtcTime last_alert = clock_.time - std::chrono::hours(4);
  StateFile state;
  state.urls["http://a/"] = UrlState{false, since, "before", std::nullopt, since, last_alert};
  ASSERT_TRUE(save_state(options_.state, state));
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}};

  ASSERT_TRUE(cycle());
  ASSERT_TRUE(cycle());
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"reminder", "http://a/", "Still down: A down"}}));
  EXPECT_EQ(mail_.down_since, (std::vector<std::optional<UtcTime>>{since}));
  EXPECT_EQ(messages(), (std::vector<std::string>{"DOWN http://a/ (HEAD returned HTTP 503)"}));
  const UrlState a = load_state(options_.state)->urls.at("http://a/");
  EXPECT_EQ(a.down_since, since);
  EXPECT_EQ(a.last_alert, mail_.detected.at(0));
}

// Targets on one host share its certificate: one warning line a cycle, one
// mail per set of recipients, and each record remembers it.
TEST_F(CycleTest, CertificateWarningsGoBesideTheUpDownDecision) {
  const siteward::testing::ScopedEnv no_color("NO_COLOR", "1");
  log::init();
  using std::chrono::days;
  const std::string others =
      "---\nurl: https://shop.test/c\nSubject: C down\nTo: web@example.com\nBody:\nC\n";
  write_targets(entry("https://shop.test/a", "A") + entry("https://shop.test/b", "B") + others +
                entry("https://far.test/", "Far") + entry("http://plain.test/", "Plain"));
  prober_.online = {{"https://shop.test/a", true},
                    {"https://shop.test/b", false},
                    {"https://shop.test/c", true},
                    {"https://far.test/", true},
                    {"http://plain.test/", true}};
  const PeerCertificate soon{"shop.test", 443, clock_.time + days(3) + std::chrono::hours(1),
                             "CN=CA"};
  prober_.certificates = {
      {"https://shop.test/a", {soon}},
      {"https://shop.test/b", {soon}},
      {"https://shop.test/c", {soon}},
      {"https://far.test/", {{"far.test", 443, clock_.time + days(40), "CN=CA"}}}};
  options_.cert_warn_days = 14;
  const CertWarned warned{soon.not_after, CertStage::window};

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    mail_.sent.clear();
    ASSERT_TRUE(cycle());
    std::size_t lines = 0;
    for (std::size_t at = log_.find("certificate of "); at != std::string::npos;
         at = log_.find("certificate of ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1U) << log_;
    EXPECT_THAT(log_, HasSubstr(" WARN siteward: certificate of shop.test expires "));
    const auto mails = round == 0
                           ? std::vector<SentMail>{{"certificate", "https://shop.test/a",
                                                    "Certificate of shop.test expires in 3 days"},
                                                   {"down", "https://shop.test/b", "B down"},
                                                   {"certificate", "https://shop.test/c",
                                                    "Certificate of shop.test expires in 3 days"}}
                           : std::vector<SentMail>{};
    EXPECT_EQ(mail_.sent, mails);
    const Result<StateFile> state = load_state(options_.state);
    ASSERT_TRUE(state);
    for (const char* url : {"https://shop.test/a", "https://shop.test/b", "https://shop.test/c"}) {
      EXPECT_EQ(state->urls.at(url).cert_warned, warned) << url;
    }
    EXPECT_EQ(state->urls.at("https://far.test/").cert_warned, std::nullopt);
    EXPECT_EQ(stored().at("https://shop.test/b"), false) << "the warning never changes up/down";
  }

  // Without the option nothing is warned, and what was warned is kept as it
  // is for the next run that warns.
  options_.cert_warn_days = 0;
  mail_.sent.clear();
  ASSERT_TRUE(cycle());
  EXPECT_THAT(mail_.sent, IsEmpty());
  EXPECT_EQ(log_.find("certificate of "), std::string::npos) << log_;
  EXPECT_EQ(load_state(options_.state)->urls.at("https://shop.test/a").cert_warned, warned);
  options_.cert_warn_days = 14;
  ASSERT_TRUE(cycle());
  EXPECT_THAT(mail_.sent, IsEmpty());
  log::init();
}

// A redirect's first hop has a certificate too, and it may expire first.
TEST_F(CycleTest, TheCertificateOfEveryHopIsWatched) {
  using std::chrono::days;
  write_targets(entry("https://old.test/", "A"));
  prober_.online = {{"https://old.test/", true}};
  const PeerCertificate first{"old.test", 443, clock_.time + days(2) + std::chrono::hours(1),
                              "CN=CA"};
  const PeerCertificate last{"new.test", 443, clock_.time + days(5), "CN=CA"};
  prober_.certificates = {{"https://old.test/", {first, last}}};
  options_.cert_warn_days = 14;
  ASSERT_TRUE(cycle());
  EXPECT_THAT(log_, HasSubstr("certificate of old.test expires"));
  EXPECT_THAT(log_, HasSubstr("certificate of new.test expires"));
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"certificate", "https://old.test/",
                                                "Certificate of old.test expires in 2 days"}}));
  EXPECT_EQ(load_state(options_.state)->urls.at("https://old.test/").cert_warned,
            (CertWarned{first.not_after, CertStage::window}));
}

// The target's up/down record is kept; its certificate memory is not, so the
// warning goes out next cycle.
TEST_F(CycleTest, FailedWarningMailIsTriedAgainNextCycle) {
  write_targets(entry("https://shop.test/", "A"));
  prober_.online = {{"https://shop.test/", false}};
  prober_.certificates = {
      {"https://shop.test/",
       {{"shop.test", 443, clock_.time + std::chrono::minutes(5 * 60 + 30), "CN=CA"}}}};
  options_.cert_warn_days = 1;
  mail_.fail_notices = true;
  const Result<void> failed = cycle();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "failed to send alert email: connection refused");
  const UrlState kept = load_state(options_.state)->urls.at("https://shop.test/");
  EXPECT_FALSE(kept.online);
  EXPECT_EQ(kept.cert_warned, std::nullopt);

  mail_.fail_notices = false;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "https://shop.test/", "A down"},
                                               {"certificate", "https://shop.test/",
                                                "Certificate of shop.test expires in 5 hours"}}));
}

// While no reference answers, the targets are probed and logged but nothing
// is decided: no mail, no count, and the state file is not even rewritten.
// The next cycle whose references answer decides as usual.
TEST_F(PolicyCycleTest, OfflineCycleDecidesNothingUntilAReferenceAnswers) {
  write_targets(entry("http://a/", "A") + entry("http://b/", "B"));
  store({{"http://a/", true}});
  const std::string before = siteward::testing::read_file(options_.state);
  const auto written = std::filesystem::last_write_time(options_.state);
  options_.references = {"http://r1/", "http://r2/"};
  prober_.online = {
      {"http://r1/", false}, {"http://r2/", false}, {"http://a/", false}, {"http://b/", true}};
  prober_.causes = {{"http://r1/", "HEAD: Timeout was reached"}, {"http://a/", "HEAD: refused"}};

  Result<CycleEnd> offline = cycle_end();
  ASSERT_TRUE(offline) << offline.error().one_line();
  EXPECT_EQ(*offline, CycleEnd::offline);
  EXPECT_THAT(mail_.sent, IsEmpty());
  EXPECT_EQ(siteward::testing::read_file(options_.state), before);
  EXPECT_EQ(std::filesystem::last_write_time(options_.state), written);
  EXPECT_THAT(messages(), ElementsAre("every reference failed, so no alerts are sent this cycle: "
                                      "http://r1/ (HEAD: Timeout was reached), "
                                      "http://r2/ (HEAD returned HTTP 503)",
                                      "DOWN http://a/ (HEAD returned HTTP 503)", "  HEAD: refused",
                                      "UP   http://b/ (HEAD returned HTTP 200 OK)"));
  EXPECT_THAT(log_, HasSubstr(" WARN siteward: every reference failed"));
  // The metrics keep showing the stored state, which nothing changed.
  EXPECT_EQ(observer_.results, (std::vector<Recorded>{{"http://a/", true, false, UtcTime{}},
                                                      {"http://b/", true, false, UtcTime{}}}));

  prober_.online["http://r2/"] = true;
  prober_.probed.clear();
  observer_.results.clear();
  Result<CycleEnd> decided = cycle_end();
  ASSERT_TRUE(decided) << decided.error().one_line();
  EXPECT_EQ(*decided, CycleEnd::saved);
  EXPECT_THAT(prober_.probed, ElementsAre("http://r1/", "http://r2/", "http://a/", "http://b/"));
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"}}));
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", false}, {"http://b/", true}}));
  EXPECT_THAT(log_, Not(HasSubstr("every reference failed")));
  EXPECT_THAT(log_, Not(HasSubstr("http://r2/")));
}

TEST_F(CycleTest, AReferenceOutOfResourcesFailsTheCycleUnlessAnotherAnswered) {
  struct Case {
    bool other_reference_up;
    bool fails;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.other_reference_up);
    std::filesystem::remove(options_.state);
    write_targets(entry("http://a/", "A"));
    options_.references = {"http://r1/", "http://r2/"};
    prober_.online = {
        {"http://r1/", false}, {"http://r2/", c.other_reference_up}, {"http://a/", true}};
    prober_.local_failures = {{"http://r1/", "Too many open files"}};
    prober_.probed.clear();
    const Result<CycleEnd> end = cycle_end();
    EXPECT_EQ(!end, c.fails);
    EXPECT_EQ(std::filesystem::exists(options_.state), !c.fails);
    if (c.fails) {
      EXPECT_EQ(end.error().one_line(),
                "cannot check reference http://r1/: siteward itself ran out of a resource: Too "
                "many open files");
      EXPECT_THAT(prober_.probed, ElementsAre("http://r1/", "http://r2/"));
    }
  }
}

TEST_F(CycleTest, WithoutReferencesTheCycleEndsSaved) {
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}};
  Result<CycleEnd> end = cycle_end();
  ASSERT_TRUE(end) << end.error().one_line();
  EXPECT_EQ(*end, CycleEnd::saved);
  EXPECT_THAT(prober_.probed, ElementsAre("http://a/"));
}

// One cycle's alerts for the same recipients, certificate warnings among
// them, make one digest in file order; a recipient set with a single alert
// gets it as without --digest, and without it every alert is a mail.
TEST_F(CycleTest, DigestMailsOneMessagePerSetOfRecipients) {
  struct Case {
    bool digest;
    std::vector<SentMail> mails;
  };
  const std::vector<Case> cases = {
      {true,
       {{"digest", "http://a/ http://b/ http://e/ https://c.test/ https://c.test/",
         "siteward: 3 down, 1 back up, 1 certificate warning"},
        {"down", "http://d/", "D down"}}},
      {false,
       {{"down", "http://a/", "A down"},
        {"down", "http://d/", "D down"},
        {"down", "http://b/", "B down"},
        {"online", "http://e/", "E back"},
        {"down", "https://c.test/", "C down"},
        {"certificate", "https://c.test/", "Certificate of c.test expires in 5 hours"}}},
  };
  write_targets(entry("http://a/", "A") + entry("http://d/", "D", "", "dev@example.com") +
                entry("http://b/", "B") + entry("http://e/", "E", "E back") +
                entry("https://c.test/", "C") + entry("http://f/", "F", "", "dev@example.com"));
  options_.cert_warn_days = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest ? "digest" : "no digest");
    options_.digest = c.digest;
    store({{"http://e/", false}, {"http://f/", true}});
    prober_.online = {{"http://a/", false}, {"http://d/", false},       {"http://b/", false},
                      {"http://e/", true},  {"https://c.test/", false}, {"http://f/", true}};
    prober_.certificates = {
        {"https://c.test/",
         {{"c.test", 443, clock_.time + std::chrono::minutes(5 * 60 + 30), "CN=CA"}}}};
    mail_.sent.clear();
    mail_.digests.clear();
    observer_.results.clear();

    ASSERT_TRUE(cycle());
    EXPECT_EQ(mail_.sent, c.mails);
    std::vector<std::string> told(observer_.results.size());
    std::ranges::transform(observer_.results, told.begin(), &Recorded::url);
    EXPECT_THAT(told, ElementsAre("http://a/", "http://d/", "http://b/", "http://e/",
                                  "https://c.test/", "http://f/"));
    EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", false},
                                                     {"http://b/", false},
                                                     {"https://c.test/", false},
                                                     {"http://d/", false},
                                                     {"http://e/", true},
                                                     {"http://f/", true}}));
    EXPECT_TRUE(load_state(options_.state)->urls.at("https://c.test/").cert_warned);
  }
  ASSERT_EQ(mail_.digests.size(), 0U);  // the last case sent none
  options_.digest = true;
  store({});
  prober_.certificates.clear();
  ASSERT_TRUE(cycle());
  ASSERT_EQ(mail_.digests.size(), 1U);
  const Digest& digest = mail_.digests[0];
  EXPECT_EQ(digest.recipients, std::vector<std::string>{"ops@example.com"});
  ASSERT_EQ(digest.entries.size(), 3U);
  const DigestEntry& a = digest.entries[0];
  EXPECT_EQ(std::tie(a.kind, a.name, a.url, a.subject, a.detail),
            std::tie("down", "A", "http://a/", "A down", "HEAD returned HTTP 503"));
}

// A digest that cannot be sent puts back the record of every target it
// carried, so each is mailed next cycle; what went out before it is kept.
TEST_F(CycleTest, FailedDigestPutsBackEveryChangeItCarried) {
  write_targets(entry("http://d/", "D", "", "dev@example.com") + entry("http://a/", "A") +
                entry("http://b/", "B") + entry("http://c/", "C", "C back"));
  store({{"http://b/", true}, {"http://c/", false}});
  prober_.online = {
      {"http://d/", false}, {"http://a/", false}, {"http://b/", false}, {"http://c/", true}};
  options_.digest = true;
  mail_.fail_digests = true;

  const Result<void> failed = cycle();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "failed to send alert email: connection refused");
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://d/", "D down"}}));
  EXPECT_EQ(stored(), (std::map<std::string, bool>{
                          {"http://b/", true}, {"http://c/", false}, {"http://d/", false}}));
  EXPECT_EQ(load_state(options_.state)->urls.at("http://b/").last_detail, "before");
  const UtcTime d_checked = load_state(options_.state)->urls.at("http://d/").last_checked;
  EXPECT_EQ(observer_.results, (std::vector<Recorded>{{"http://d/", false, true, d_checked}}));

  mail_.fail_digests = false;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://d/", "D down"},
                                               {"digest", "http://a/ http://b/ http://c/",
                                                "siteward: 2 down, 1 back up"}}));
}

// A shutdown before the last target's turn sends nothing that was held:
// the targets that had no alert are saved, those with one are left as found.
TEST_F(CycleTest, ShutdownWithDigestSendsNothingHeldAndKeepsTheRest) {
  write_targets(entry("http://a/", "A") + entry("http://b/", "B") + entry("http://c/", "C"));
  store({{"http://a/", true}});
  prober_.online = {{"http://a/", true}, {"http://b/", false}, {"http://c/", false}};
  prober_.before_probe = [this](std::string_view url) { stop_ = url == "http://c/"; };
  options_.digest = true;

  const Result<void> stopped = cycle();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().one_line(), "shutdown requested");
  EXPECT_THAT(mail_.sent, IsEmpty());
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", true}}));
  EXPECT_NE(load_state(options_.state)->urls.at("http://a/").last_detail, "before");

  prober_.before_probe = nullptr;
  stop_ = false;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(mail_.sent,
            (std::vector<SentMail>{{"digest", "http://b/ http://c/", "siteward: 2 down"}}));
}

// The history gets the checks of the records a cycle saved, and only
// those: none of a target whose mail failed or whose digest was put back.
TEST_F(CycleTest, HistoryTakesTheChecksOfTheRecordsSaved) {
  using Check = std::tuple<std::string, bool, bool>;
  struct Case {
    bool digest;
    std::string fail_subject;
    bool fail_digests;
    std::vector<Check> expected;
  };
  const std::vector<Case> cases = {
      {false,
       "",
       false,
       {{"http://a/", true, false}, {"http://b/", false, true}, {"http://c/", false, true}}},
      {false, "C down", false, {{"http://a/", true, false}, {"http://b/", false, true}}},
      {true,
       "",
       false,
       {{"http://a/", true, false}, {"http://b/", false, true}, {"http://c/", false, true}}},
      {true, "", true, {{"http://a/", true, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "digest " << c.digest << ", failing '" << c.fail_subject
                                      << "', failing digests " << c.fail_digests);
    write_targets(entry("http://a/", "A") + entry("http://b/", "B") + entry("http://c/", "C"));
    store({{"http://a/", true}, {"http://b/", true}, {"http://c/", true}});
    prober_.online = {{"http://a/", true}, {"http://b/", false}, {"http://c/", false}};
    options_.digest = c.digest;
    mail_.fail_subject = c.fail_subject;
    mail_.fail_digests = c.fail_digests;
    FakeHistory history;
    history_ = &history;

    const bool failed = !c.fail_subject.empty() || c.fail_digests;
    EXPECT_EQ(cycle().ok(), !failed);
    EXPECT_EQ(history.checks, c.expected);
  }
}

// A URL of two entries is one URL of the history: it gets one check a
// cycle, which tells of a down alert that either entry sent.
TEST_F(CycleTest, HistoryTakesOneCheckOfAURLListedTwice) {
  write_targets(entry("http://a/", "A") + entry("http://b/", "B") +
                entry("http://a/", "A2", "", "dev@example.com"));
  store({{"http://a/", true}, {"http://b/", true}});
  prober_.online = {{"http://a/", false}, {"http://b/", true}};
  FakeHistory history;
  history_ = &history;

  ASSERT_TRUE(cycle()) << log_;
  using Check = std::tuple<std::string, bool, bool>;
  EXPECT_EQ(history.checks,
            (std::vector<Check>{{"http://a/", false, true}, {"http://b/", true, false}}));
  history_ = nullptr;
}

// With a webhook beside mail, a digest is mail's: the webhook takes each of
// its alerts on its own, and a channel that misses them owes each one, as
// when the alerts go out at once.
TEST_F(CycleTest, DigestGoesToMailAndEachOfItsAlertsToTheWebhook) {
  using Delivered = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::set<std::string> failing;  // in the first cycle
    bool first_ok;
    std::vector<std::string> owed;  // by every target after the first cycle
    std::vector<SentMail> second_mails;
    Delivered second_delivered;
  };
  const std::vector<std::string> all = {"down http://a/", "down http://b/", "down http://c/",
                                        "down http://d/"};
  const std::vector<SentMail> digest_and_single = {
      {"digest", "http://a/ http://b/ http://c/", "siteward: 3 down"},
      {"down", "http://d/", "D down"}};
  const std::vector<Case> cases = {
      {{}, true, {}, {}, {}},
      // Paid next cycle in file order, mail not sent again.
      {{"webhook"},
       true,
       {"webhook"},
       {},
       {{"webhook", {"down http://a/", "down http://d/", "down http://b/", "down http://c/"}}}},
      // The webhook had them; mail owes each, and sends each on its own.
      {{"mail"},
       true,
       {"mail"},
       {{"down", "http://a/", "A down"},
        {"down", "http://d/", "D down"},
        {"down", "http://b/", "B down"},
        {"down", "http://c/", "C down"}},
       {}},
      // Out nowhere: put back, and found again next cycle.
      {{"mail", "webhook"}, false, {}, digest_and_single, {{"webhook", all}}},
  };
  write_targets(entry("http://a/", "A") + entry("http://d/", "D", "", "dev@example.com") +
                entry("http://b/", "B") + entry("http://c/", "C"));
  options_.digest = true;
  mail_.extra_channels = {"webhook"};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "failing " << c.failing.size() << " first ok " << c.first_ok);
    store({});
    mail_.failing_channels = c.failing;
    mail_.sent.clear();
    mail_.delivered.clear();
    prober_.online = {
        {"http://a/", false}, {"http://d/", false}, {"http://b/", false}, {"http://c/", false}};
    FakeHistory history;
    history_ = &history;

    EXPECT_EQ(cycle().ok(), c.first_ok) << log_;
    EXPECT_EQ(history.checks.size(), c.first_ok ? 4U : 0U);
    if (c.failing.contains("mail")) {
      EXPECT_THAT(mail_.sent, IsEmpty());
    } else {
      EXPECT_EQ(mail_.sent, digest_and_single);
    }
    const Delivered first_delivered =
        c.failing.contains("webhook") ? Delivered{} : Delivered{{"webhook", all}};
    EXPECT_EQ(mail_.delivered, first_delivered);
    Result<StateFile> state = load_state(options_.state);
    ASSERT_TRUE(state) << state.error().one_line();
    EXPECT_EQ(state->urls.size(), c.first_ok ? 4U : 0U);
    for (const auto& [url, record] : state->urls) {
      SCOPED_TRACE(url);
      EXPECT_FALSE(record.online);
      if (c.owed.empty()) {
        EXPECT_THAT(record.owed, IsEmpty());
      } else {
        ASSERT_EQ(record.owed.size(), 1U);
        EXPECT_EQ(record.owed[0].kind, "down");
        EXPECT_EQ(record.owed[0].channels, c.owed);
        EXPECT_EQ(record.owed[0].detail, "HEAD returned HTTP 503");
      }
    }

    mail_.failing_channels.clear();
    mail_.sent.clear();
    mail_.delivered.clear();
    ASSERT_TRUE(cycle()) << log_;
    EXPECT_EQ(mail_.sent, c.second_mails);
    EXPECT_EQ(mail_.delivered, c.second_delivered);
    const Result<StateFile> after = load_state(options_.state);
    ASSERT_TRUE(after) << after.error().one_line();
    for (const auto& [url, record] : after->urls) {
      EXPECT_THAT(record.owed, IsEmpty()) << url;
    }
  }
  history_ = nullptr;
}

}  // namespace
}  // namespace siteward
