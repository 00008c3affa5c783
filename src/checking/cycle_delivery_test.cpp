#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "checking/cycle.h"
#include "checking/cycle_fixture.h"
#include "state/state_file.h"

// What the cycle does about alerts that fail on some channels or all, about
// certificate warnings and with the digest.
namespace siteward {
namespace {

using namespace cycle_testing;  // NOLINT(google-build-using-namespace)
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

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
