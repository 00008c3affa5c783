/*
 * Checks the encoding of the latest checks from both sides: a round trip must give back equal
 * records, and damaged bytes must be refused with the decoder's one error message.
 */
#include "history/latest_checks.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace siteward {
namespace {

TEST(LatestChecksTest, WhatIsWrittenReadsBackTheSame) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The records cover absent and present optional figures, negative numbers and both 64-bit
  // limits, which take the full ten bytes each.
  const std::vector<LatestCheck> latest = {
      // url_id, at, online, slow, open_incident, hour, running
      {1, std::nullopt, false, false, std::nullopt, std::nullopt, {}},  // added, never checked
      {2, 1'780'315'290'000, true, true, std::nullopt, 494'532, {60'000, 1'000, 0, 0, 2, 2, 14, 9}},
      {300, -5, false, false, 7, -1, {0, 0, kMax, 1, kMin, 0, 0, 0}},  // a clock before 1970
  };
  const std::string bytes = encode_latest_checks(latest);
  Result<std::vector<LatestCheck>> read = decode_latest_checks(bytes);
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(*read, latest);
  // The second record alone takes 22 bytes: 6 for its time, 3 each for the hour and 60'000, 2 for
  // 1'000, and 1 for each of the other eight numbers.
  EXPECT_LT(encode_latest_checks({latest.begin() + 1, latest.begin() + 2}).size(), 32U)
      << "a few bytes per figure";
  EXPECT_TRUE(decode_latest_checks("").value().empty());
}

TEST(LatestChecksTest, BytesItDidNotWriteAreRefused) {
  const std::string whole = encode_latest_checks(std::vector<LatestCheck>{
      {2, 1'780'315'290'000, true, false, std::nullopt, 494'532, {1, 2, 3, 4, 5, 6, 7, 8}}});
  // Id and flags take one byte each here, so the third string swaps just those two: 0x40 decodes
  // to 32, outside the known flags. The second string ends inside the time.
  const std::vector<std::string> damaged = {
      whole.substr(0, whole.size() - 1),                                 // cut short
      whole.substr(0, 3), std::string("\x02\x40", 2) + whole.substr(2),  // a flag no writer sets
      std::string(11, '\xff'),                                           // a number that never ends
  };
  for (const std::string& bytes : damaged) {
    const Result<std::vector<LatestCheck>> read = decode_latest_checks(bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().one_line(), "the record of the latest checks is damaged");
  }
}

}  // namespace
}  // namespace siteward
