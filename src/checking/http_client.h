#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/curl_debug.h"
#include "common/curl_driver.h"
#include "common/error.h"
#include "common/trust_store.h"

namespace siteward {

enum class HttpMethod { head, get };

// How one request ended: the status of the final response head (after any
// redirects were followed), or the error text of the failure, e.g.
// "error sending request for url (http://example.com/)", and its underlying
// cause as libcurl words it, e.g. "Could not resolve host: example.com".
struct HttpReply {
  std::optional<unsigned> status;
  std::string error;
  std::string cause{};
};

// The process's one HTTP client. Requests run on the io_context it was built
// with, on the thread running that io_context; idle connections stay pooled
// between requests. Response bodies are never read.
class HttpClient {
 public:
  HttpClient(asio::io_context& io, TrustStore trust, std::uint64_t timeout_seconds);

  // Sends one request for `url`, the text as written by the user. Never
  // fails: every failure comes back as the reply's error text. One request
  // at a time: the caller awaits each before sending the next.
  asio::awaitable<HttpReply> send(HttpMethod method, std::string_view url);

 private:
  CurlDriver driver_;
  TrustStore trust_;
  long timeout_ms_;
  // One handle for every request: its fixed options, the root certificates
  // above all, are set once instead of being copied for each request.
  CurlEasy easy_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  CurlDebugLog debug_;
};

// Builds the client with a total time limit of `timeout_seconds` per request
// (0: every request times out at once). Reads SITEWARD_EXTRA_CA_CERTS and the
// proxy variables, so it must run before other threads start. A failure has
// the context "failed to build HTTP client".
[[nodiscard]] Result<std::unique_ptr<HttpClient>> build_http_client(asio::io_context& io,
                                                                    std::uint64_t timeout_seconds);

}  // namespace siteward
