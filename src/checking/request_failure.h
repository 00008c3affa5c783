#pragma once

#include <curl/curl.h>

#include <string>

namespace siteward {

// What is known of a request that ended without a final answer, for telling
// this machine's failures from the server's.
struct FailureFacts {
  CURLcode code = CURLE_OK;
  int socket_errno = 0;  // why a socket could not be opened; 0: it could
  long os_errno = 0;     // curl's CURLINFO_OS_ERRNO
  // Whether one of libcurl's allocations failed while the request ran.
  bool allocation_failed = false;
};

// How such a failure is judged. With `local`, this machine ran out of a
// resource, in its errno's words ("Too many open files"): no verdict on the
// target. Otherwise it is the server's failure, and `reason` says what the
// server did where curl's code alone would mislead (curl reports an answer
// over its limits as out of memory); empty when curl's words stand.
struct FailureJudgement {
  std::string local;
  std::string reason;

  bool operator==(const FailureJudgement&) const = default;
};

// What `reason` says of a response head that libcurl would not take.
inline constexpr const char* kOversizedHead = "the answer's header is larger than 100 KiB";

[[nodiscard]] FailureJudgement judge_request_failure(const FailureFacts& facts);

}  // namespace siteward
