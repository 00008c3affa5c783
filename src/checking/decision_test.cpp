#include "checking/decision.h"

#include <gtest/gtest.h>

#include <vector>

namespace siteward {
namespace {

using namespace std::chrono_literals;

TEST(Decide, TransitionTable) {
  enum class Stored { unseen, up, down };
  struct Case {
    Stored stored;
    bool up;
    std::optional<AlertKind> alert;
  };
  const std::vector<Case> cases = {
      {Stored::unseen, true, std::nullopt}, {Stored::unseen, false, AlertKind::down},
      {Stored::up, true, std::nullopt},     {Stored::up, false, AlertKind::down},
      {Stored::down, false, std::nullopt},  {Stored::down, true, AlertKind::online},
  };
  const UtcTime before{1'600'000'000s};
  const UtcTime now{1'700'000'000s};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stored " << static_cast<int>(c.stored) << " up " << c.up);
    const UrlState stored{c.stored == Stored::up, before, "before"};
    const UrlState* previous = c.stored == Stored::unseen ? nullptr : &stored;
    const CheckOutcome outcome{c.up, c.up ? "HEAD returned HTTP 200 OK" : "HEAD returned HTTP 503"};

    const Decision decision = decide(previous, outcome, AlertPolicy{}, now);

    EXPECT_EQ(decision.alert, c.alert);
    EXPECT_EQ(decision.record, (UrlState{c.up, now, outcome.detail}));
  }
}

TEST(Decide, RecordKeepsNothingOfThePreviousOne) {
  const UrlState stored{true, UtcTime{5s}, "HEAD returned HTTP 200 OK"};
  const CheckOutcome outcome{true, "GET after HEAD not allowed returned HTTP 200 OK"};
  const Decision decision = decide(&stored, outcome, AlertPolicy{}, UtcTime{9s});
  EXPECT_EQ(decision, (Decision{UrlState{true, UtcTime{9s}, outcome.detail}, std::nullopt}));
}

TEST(AlertKindName, NamesBothKinds) {
  EXPECT_EQ(alert_kind_name(AlertKind::down), "down");
  EXPECT_EQ(alert_kind_name(AlertKind::online), "online");
}

}  // namespace
}  // namespace siteward
