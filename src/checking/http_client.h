#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checking/host_slots.h"
#include "checking/outcome.h"
#include "checking/peer_certificates.h"
#include "common/curl_driver.h"
#include "common/error.h"
#include "common/trust_store.h"
#include "targets/response_check.h"

namespace siteward {

enum class HttpMethod { head, get };

// Takes the body of a request's final answer as it is read, decoded.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Returns false when the rest of the body is not wanted: reading stops.
  virtual bool take(std::string_view chunk) = 0;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::head;
  std::string_view url;
  // A target's check: the redirects it lists are judged, not followed.
  const ResponseCheck* check = nullptr;
  // For a GET: where the final answer's body goes. The request then asks for
  // a compressed body, and the body goes to `body` decoded. Without it no
  // body is read.
  BodySink* body = nullptr;
  // Parts of `url` that are a secret (a heartbeat's token): hidden from the
  // debug lines and from the reply's texts.
  const std::vector<std::string>* secrets = nullptr;
};

// How one request ended: the status of the final response head (after any
// redirects were followed), or the error text of the failure, e.g.
// "error sending request for url (http://example.com/)", and its underlying
// cause as libcurl words it, e.g. "Could not resolve host: example.com".
struct HttpReply {
  std::optional<unsigned> status;
  std::string error;
  std::string cause{};
  // With a status: the certificate of every https host that answered on
  // the way (the URL requested, each redirect's target), in that order.
  std::vector<PeerCertificate> certificates{};
  // Set when the request failed because this machine ran out of a resource
  // (descriptors, memory), in words like "Too many open files".
  std::string local_failure{};
  // With a status and a body to read: the error text of a failure while the
  // body was being read, which then ended early (`cause` says why).
  std::string body_error{};
};

// A POST of a webhook: its body, its type and any further header lines
// ("Title: ...").
struct HttpPost {
  std::string content_type;
  std::vector<std::string> headers{};
  std::string body;
};

// How a POST's URL appears in texts that may be logged: as `shown` (its
// redacted form), with each of `secrets` hidden from curl's words and its
// debug lines.
struct SecretUrl {
  std::string shown;
  std::vector<std::string> secrets;
};

// At most this many requests to one host run at once, however many are sent.
inline constexpr std::size_t kConnectionsPerHost = 4;

// The process's one HTTP client. Requests run on the io_context it was built
// with, on the thread running that io_context; idle connections stay pooled
// between requests. Response bodies are read only when a request asks.
class HttpClient {
 public:
  HttpClient(asio::io_context& io, TrustStore trust, std::uint64_t timeout_seconds);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request for `url`, the text as written by the user. Never
  // fails: every failure comes back as the reply's error text. Requests of
  // several coroutines may run at once; beyond kConnectionsPerHost to one
  // host they wait, and their time limit starts only when they are sent.
  // Cancelled (asio's terminal cancellation), a request ends at once and
  // closes its connection.
  asio::awaitable<HttpReply> send(HttpMethod method, std::string_view url);
  // The same for a request that may carry a check and a body sink, both of
  // which must outlive the request.
  asio::awaitable<HttpReply> send(HttpRequest request);

  // POSTs `post` to `url` with the same time limit, trust store and TLS
  // checks as every request, following no redirect: the reply's status is
  // the server's first final answer. Its error texts name the URL only as
  // `hidden.shown` and never quote a part of `hidden.secrets`.
  asio::awaitable<HttpReply> post(std::string_view url, const HttpPost& post,
                                  const SecretUrl& hidden);

 private:
  struct Handle;
  class Lease;

  // send() without hiding the request's secrets from the reply's texts.
  asio::awaitable<HttpReply> perform_request(HttpRequest request);

  // Every new TLS connection: the trust store, and the watch for its
  // certificate.
  static CURLcode on_tls_context(CURL* easy, void* ssl_ctx, void* client);

  // The certificates of the https hosts among `hops`, each once.
  [[nodiscard]] std::vector<PeerCertificate> certificates_along(
      const std::vector<std::string>& hops) const;

  // Declared before the driver: the pooled connections' contexts, which the
  // driver's end frees, point here.
  PeerCertificates certificates_;
  CurlDriver driver_;
  TrustStore trust_;
  long timeout_ms_;
  HostSlots hosts_;
  // The handles of finished requests, for the next ones: their fixed
  // options, the root certificates above all, are set once per handle
  // instead of once per request. There are never more than requests at once.
  std::vector<std::unique_ptr<Handle>> idle_;
};

// Builds the client with a total time limit of `timeout_seconds` per request
// (0: every request times out at once). Reads SITEWARD_EXTRA_CA_CERTS and the
// proxy variables, so it must run before other threads start. A failure has
// the context "failed to build HTTP client".
[[nodiscard]] Result<std::unique_ptr<HttpClient>> build_http_client(asio::io_context& io,
                                                                    std::uint64_t timeout_seconds);

}  // namespace siteward
