#pragma once

#include <string>
#include <string_view>

namespace siteward {

// `url` fit for a log line when it may carry a secret (a heartbeat's or a
// webhook's token): the scheme, the host and the port stay, so the reader
// still sees where it goes; the user-info, and everything after the host
// (path, query, fragment), become "[redacted]", since such services put the
// token in the path as often as in the query. A lone "/" path is kept.
//   "https://u:p@hc.example:8443/ping/abc?k=1" -> "https://[redacted]@hc.example:8443/[redacted]"
// Text without "://" is no URL to take apart and is hidden whole.
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace siteward
