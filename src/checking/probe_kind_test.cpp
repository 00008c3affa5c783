/*
 * Checks the table of probe kinds and the lookup by scheme, without running a probe.
 */
#include "checking/probe_kind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace siteward {
namespace {

TEST(ProbeKinds, ProbeHttpAndHttpsUrlsByHttp) {
  std::vector<std::string_view> schemes;
  std::ranges::transform(probe_kinds(), std::back_inserter(schemes), &ProbeKind::scheme);
  EXPECT_EQ(schemes, (std::vector<std::string_view>{"http", "https"}));
  EXPECT_EQ(probe_kinds()[0].attempt, probe_kinds()[1].attempt);
}

// Fills the attempt field of the table below. The lookup test compares schemes alone, so sharing
// one function among the three kinds hides nothing.
asio::awaitable<CheckOutcome> never_run(ProbeContext& /*context*/, std::string_view /*url*/,
                                        const ResponseCheck& /*options*/) {
  co_return CheckOutcome{};
}

TEST(ProbeKindFor, FindsTheKindOfAUrlsScheme) {
  // "fake" is there to show that a match needs the whole scheme: "fakes" is longer and "fak"
  // shorter, and both fall back to "http". A named vector is needed because probe_kind_for returns
  // a reference into it.
  const std::vector<ProbeKind> kinds = {
      {"http", &never_run}, {"https", &never_run}, {"fake", &never_run}};
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"http://example.com/", "http"},
      {"HTTPS://example.com/", "https"},
      {"fake://svc", "fake"},
      {"FaKe:svc", "fake"},
      // Nothing registered: the first kind, whose client refuses such URLs.
      {"fakes://svc", "http"},
      {"fak://svc", "http"},
      {"ftp://example.com/pub", "http"},
      {"localhost:8080", "http"},
      {"example.com", "http"},
      {"", "http"},
  };
  for (const auto& [url, scheme] : cases) {
    EXPECT_EQ(probe_kind_for(url, kinds).scheme, scheme) << url;
  }
}

}  // namespace
}  // namespace siteward
