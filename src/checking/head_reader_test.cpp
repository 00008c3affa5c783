/*
 * Feeds HeadReader the lines of whole responses one at a time, as curl would, and checks which
 * status it settles on and after how many lines it asks to stop. No transfer is attached, so each
 * status line counts as the origin's.
 */
#include "checking/head_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace siteward {
namespace {

struct Case {
  std::string name;
  bool stop_at_final_head;
  std::vector<std::string> lines;
  std::optional<unsigned> final_status;
  std::size_t lines_taken;  // up to and with the one that stops the transfer
};

TEST(HeadReaderTest, DecidesOnTheFinalHeadOnly) {
  // In "a status line cut short" the three characters after the space are "20" and a carriage
  // return, so no status is set and the blank line decides nothing.
  const std::vector<Case> cases = {
      {"HEAD reads on", false, {"HTTP/1.1 204 No Content\r\n", "X: y\r\n", "\r\n"}, 204, 3},
      {"GET stops at the blank line", true, {"HTTP/1.1 200 OK\r\n", "\r\n", "body"}, 200, 2},
      {"1xx heads are skipped",
       true,
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 503 Busy\r\n", "\r\n"},
       503,
       4},
      {"a followed redirect is skipped",
       true,
       {"HTTP/1.1 302 Found\r\n", "LOCATION: /next\r\n", "\r\n", "HTTP/1.1 200 OK\n", "\n"},
       200,
       5},
      {"a redirect without a location is final",
       true,
       {"HTTP/1.1 302 Found\r\n", "Location: \t\r\n", "\r\n"},
       302,
       3},
      {"a 3xx that is no redirect is judged as it stands",
       false,
       {"HTTP/1.1 304 Not Modified\r\n", "Location: /elsewhere\r\n", "\r\n", "HTTP/1.1 404 X\r\n"},
       304,
       3},
      {"no status digits, no decision", true, {"HTTP/1.1 2x0 Odd\r\n", "\r\n"}, std::nullopt, 2},
      {"a status line cut short", true, {"HTTP/1.1 20\r\n", "\r\n"}, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    // A fresh reader for each case, since final_status is not cleared when a new head starts.
    HeadReader reader;
    reader.stop_at_final_head = c.stop_at_final_head;
    std::size_t taken = 0;
    for (const std::string& line : c.lines) {
      ++taken;
      if (!reader.take(line)) {
        break;
      }
    }
    EXPECT_EQ(reader.final_status, c.final_status) << c.name;
    EXPECT_EQ(taken, c.lines_taken) << c.name;
  }
}

}  // namespace
}  // namespace siteward
