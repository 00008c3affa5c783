#pragma once

// The cycle's tests' fakes behind its seams (a prober, the channels, an
// observer, a history, a clock) and their fixture.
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

#include "checking/cycle.h"
#include "common/log.h"
#include "common/text.h"
#include "mail/digest.h"
#include "state/state_file.h"
#include "support/run_coroutine.h"
#include "support/scoped_env.h"
#include "support/servers.h"
#include "support/temp_dir.h"

namespace siteward::cycle_testing {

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

inline std::ostream& operator<<(std::ostream& out, const SentMail& mail) {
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
inline std::string entry(const std::string& url, const std::string& subject,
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

}  // namespace siteward::cycle_testing
