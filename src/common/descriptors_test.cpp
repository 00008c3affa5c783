/*
 * Checks the job count against a table of limits, and the raising of the soft limit against the
 * running process's real limits.
 */
#include "common/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

namespace siteward {
namespace {

TEST(JobsWithin, LowersJobsToWhatTheDescriptorsHold) {
  struct Case {
    unsigned jobs;
    std::uint64_t limit;
    std::uint64_t open;
    unsigned expected;
  };
  // Division rounds down, so 182 / 8 gives 22. At limit 70, 10 open plus 64 reserved is already
  // too many: nothing is spare and the clamp lifts 0 to 1.
  const std::vector<Case> cases = {
      {1024, 256, 10, 22},  // (256 - 10 - 64) / 8
      {16, 256, 10, 16},    // fits
      {1024, 1'048'576, 10, 1024},
      {1024, 70, 10, 1},  // never below one
      {1024, 5, 10, 1},   // more open than the limit
      {1024, UINT64_MAX, 3, 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jobs_within(c.jobs, c.limit, c.open), c.expected)
        << c.jobs << " jobs, limit " << c.limit << ", " << c.open << " open";
  }
}

TEST(RaiseDescriptorLimit, SoftLimitReachesTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Only the soft limit drops, as an unprivileged process cannot raise a lowered hard limit again.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::uint64_t limit = raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(limit, before.rlim_max == RLIM_INFINITY ? UINT64_MAX : before.rlim_max);
  EXPECT_GT(open_descriptors(), 2U);  // at least the standard streams
  // The limit is process-wide, so it is put back for whatever runs next.
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace siteward
