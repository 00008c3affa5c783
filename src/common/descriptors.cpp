#include "common/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace siteward {
namespace {

// Per check: its connection, the resolver's socket pair while a name is
// looked up, and the idle connections that the pool keeps for it.
constexpr std::uint64_t kPerJob = 8;
// The SMTP connection, the state, target, metrics and temporary files, the
// event loop's own descriptors.
constexpr std::uint64_t kReserve = 64;

}  // namespace

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

std::uint64_t open_descriptors() {
  std::error_code ec;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

unsigned jobs_within(unsigned jobs, std::uint64_t limit, std::uint64_t open) {
  const std::uint64_t spare = limit > open + kReserve ? limit - open - kReserve : 0;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(spare / kPerJob, 1, std::max(jobs, 1U)));
}

}  // namespace siteward
