#include "checking/request_failure.h"

#include <cerrno>
#include <cstring>

namespace siteward {

namespace {

bool is_local_shortage(long error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

// libcurl gives up on a head line over 100 KiB, and on some of its other
// buffers past their bounds, with its out-of-memory code although nothing
// failed to be allocated; later versions have a code of their own for it.
bool is_over_curl_limit(const FailureFacts& facts) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (facts.code == CURLE_TOO_LARGE) {
    return true;
  }
#endif
  return facts.code == CURLE_OUT_OF_MEMORY && !facts.allocation_failed;
}

}  // namespace

FailureJudgement judge_request_failure(const FailureFacts& facts) {
  if (is_local_shortage(facts.socket_errno)) {
    return {std::strerror(facts.socket_errno), ""};
  }
  if (is_local_shortage(facts.os_errno)) {
    return {std::strerror(static_cast<int>(facts.os_errno)), ""};
  }
  if (is_over_curl_limit(facts)) {
    return {"", kOversizedHead};
  }
  if (facts.code == CURLE_OUT_OF_MEMORY) {
    return {std::strerror(ENOMEM), ""};
  }
  return {};
}

}  // namespace siteward
