#include "checking/http_client.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "checking/head_reader.h"
#include "checking/request_failure.h"
#include "checking/request_url.h"
#include "common/curl_debug.h"
#include "common/text.h"
#include "common/webhook_url.h"

// g++ 12 takes the frames of this file's two coroutines, allocated and freed
// by asio's own operators, for a mismatched new and delete (a false alarm of
// its -O2 inlining; clang and the sanitizers see nothing).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace siteward {

namespace {

constexpr const char* kUserAgent = "siteward/0.1.0 (+polite uptime check)";
constexpr long kMaxRedirects = 5;
constexpr long kReceiveBufferBytes = 1024;

HttpReply failure(std::string_view description, std::string_view shown_url,
                  std::string_view cause) {
  if (shown_url.empty()) {
    return {std::nullopt, std::string(description), std::string(cause)};
  }
  return {std::nullopt, fmt::format("{} for url ({})", description, shown_url), std::string(cause)};
}

// A failure found before curl is asked, worded as curl words that failure.
HttpReply early_failure(std::string_view description, std::string_view shown_url, CURLcode code) {
  return failure(description, shown_url, curl_easy_strerror(code));
}

size_t on_header(char* data, size_t size, size_t count, void* reader) {
  const std::string_view line(data, size * count);
  return static_cast<HeadReader*>(reader)->take(line) ? size * count : 0;
}

// How much of a body nobody wants is read and dropped before the transfer
// is stopped: a receiver's "ok" or error page fits, an endless answer does
// not hold the request until its time limit.
constexpr std::size_t kDroppedBodyBytes = std::size_t{16} * 1024;

// Where a request's body goes: to the sink that wants it, or else dropped
// (never to curl's default, stdout), and then only the first
// kDroppedBodyBytes of it.
struct BodyRead {
  BodySink* sink = nullptr;
  bool stopped = false;  // the sink wanted no more, or the drop bound was reached
  std::size_t dropped = 0;
};

bool take_body(BodyRead& body, std::string_view chunk) {
  if (body.sink != nullptr) {
    return body.sink->take(chunk);
  }
  body.dropped += chunk.size();
  return body.dropped <= kDroppedBodyBytes;
}

size_t on_body(char* data, size_t size, size_t count, void* read) {
  auto* body = static_cast<BodyRead*>(read);
  if (take_body(*body, std::string_view(data, size * count))) {
    return size * count;
  }
  body->stopped = true;
  return 0;
}

std::string effective_url(CURL* easy) {
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? url : "";
}

// The URL a failed request was for: after redirects, the hop that failed.
std::string shown_failed_url(CURL* easy, std::string_view requested) {
  const RequestUrl effective = classify_url(effective_url(easy));
  return effective.shown.empty() ? classify_url(requested).shown : effective.shown;
}

// Opens the sockets of curl's connections as curl would, noting why one
// could not be opened.
curl_socket_t open_socket(void* socket_errno, curlsocktype /*purpose*/, curl_sockaddr* address) {
  const curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
  *static_cast<int*>(socket_errno) = fd == CURL_SOCKET_BAD ? errno : 0;
  return fd;
}

// What is known of a failed request for telling whose failure it was.
FailureFacts facts_of(CURLcode code, CURL* easy, int socket_errno, bool allocation_failed) {
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  return {code, socket_errno, os_errno, allocation_failed};
}

// The pre-checks leave curl only usable URLs, so a bad scheme or a malformed
// URL here comes from a redirect's location.
HttpReply judge_failure(CURLcode code, CURL* easy, std::string_view requested,
                        std::string_view cause) {
  const std::string shown = shown_failed_url(easy, requested);
  const bool bad_location = (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) &&
                            classify_url(effective_url(easy)).kind != RequestUrl::Kind::usable;
  if (code == CURLE_TOO_MANY_REDIRECTS || bad_location) {
    return failure("error following redirect", shown, cause);
  }
  return failure("error sending request", shown, cause);
}

// A failure that the server's answer caused, said in `reason` for the detail
// and the cause alike: curl's own words ("Out of memory") would blame this
// machine.
HttpReply answer_failure(CURL* easy, std::string_view requested, std::string_view reason) {
  HttpReply reply = failure("error reading the answer", shown_failed_url(easy, requested), reason);
  reply.error += fmt::format(": {}", reason);
  return reply;
}

// curl's own words for a failure: its error buffer, which names the host,
// the time-out or the certificate problem, or else the code's generic text.
// A URL in it shows no user-info, nor any of `secrets` (looked for first,
// as curl wrote them).
std::string failure_cause(CURLcode code, const char* error_buffer,
                          const std::vector<std::string>& secrets = {}) {
  // curl ends a HEAD whose server closed the connection halfway through the
  // head without an error, and has nothing to say about it.
  if (code == CURLE_OK) {
    return "No complete response head received";
  }
  const std::string_view text =
      error_buffer[0] != '\0' ? std::string_view(error_buffer) : curl_easy_strerror(code);
  return hide_url_userinfo(hide_secrets(text, secrets));
}

void set_common_options(CURL* easy, long timeout_ms) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Without it a name lookup that never answers holds the request (and the
  // program's one task) past its time limit.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  // HTTP/1.1 also makes TLS offer only "http/1.1" through ALPN.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  // A proxy's answer to CONNECT is not the site's response head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  // Only the response head is read, and curl gathers a head's lines across
  // reads; its default 16 KiB receive buffer per handle would be most of the
  // memory a cycle over many targets at once takes.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
}

// Handles are reused, so every option a request may change is set anew.
void set_request_options(CURL* easy, HttpMethod method, const std::string& url, HeadReader& reader,
                         BodyRead& body) {
  reader.easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, method == HttpMethod::head ? CURLOPT_NOBODY : CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reader);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // "": every encoding this libcurl can decode, which it then does.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, body.sink != nullptr ? "" : nullptr);
}

long to_milliseconds(std::uint64_t seconds) {
  constexpr auto kLimit = static_cast<std::uint64_t>(LONG_MAX / 1000);
  return seconds > kLimit ? LONG_MAX : static_cast<long>(seconds * 1000);
}

// libcurl reads only the lower-case http_proxy, a guard for CGI programs
// where HTTP_PROXY could come from a request header. This is no CGI program,
// and operators expect the upper-case form to work too.
void adopt_upper_case_http_proxy() {
  const char* upper = std::getenv("HTTP_PROXY");
  const char* lower = std::getenv("http_proxy");
  if (upper != nullptr && lower == nullptr) {
    setenv("http_proxy", upper, 0);
  }
}

}  // namespace

// An easy handle with its debug log, which must stay where curl points.
struct HttpClient::Handle {
  CurlEasy easy;
  CurlDebugLog debug;
  // cppcheck-suppress unusedStructMember ; read through the lease's handle
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  // Why the last socket could not be opened (0: it could); curl says only
  // "Couldn't connect to server".
  int socket_errno = 0;
};

// One request's handle, taken from the idle ones (or made) and given back.
class HttpClient::Lease {
 public:
  explicit Lease(HttpClient& client) : client_(client) {
    if (client_.idle_.empty()) {
      handle_ = std::make_unique<Handle>();
      handle_->easy.reset(curl_easy_init());
      if (handle_->easy) {
        set_common_options(handle_->easy.get(), client_.timeout_ms_);
        curl_easy_setopt(handle_->easy.get(), CURLOPT_ERRORBUFFER, handle_->error_buffer.data());
        curl_easy_setopt(handle_->easy.get(), CURLOPT_OPENSOCKETFUNCTION, &open_socket);
        curl_easy_setopt(handle_->easy.get(), CURLOPT_OPENSOCKETDATA, &handle_->socket_errno);
        client_.trust_.apply(handle_->easy.get());
        curl_easy_setopt(handle_->easy.get(), CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
        curl_easy_setopt(handle_->easy.get(), CURLOPT_SSL_CTX_DATA, &client_);
        handle_->debug.attach(handle_->easy.get());
      }
    } else {
      handle_ = std::move(client_.idle_.back());
      client_.idle_.pop_back();
    }
  }
  ~Lease() {
    if (handle_->easy) {
      client_.idle_.push_back(std::move(handle_));
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  [[nodiscard]] CURL* easy() const { return handle_->easy.get(); }
  [[nodiscard]] const char* error() const { return handle_->error_buffer.data(); }
  [[nodiscard]] int socket_errno() const { return handle_->socket_errno; }
  // Handles are reused, so a request's secrets are set anew, none included.
  void hide(const std::vector<std::string>& secrets) const { handle_->debug.hide(secrets); }
  void clear_error() const {
    handle_->error_buffer[0] = '\0';
    handle_->socket_errno = 0;
  }

 private:
  HttpClient& client_;
  std::unique_ptr<Handle> handle_;
};

HttpClient::HttpClient(asio::io_context& io, TrustStore trust, std::uint64_t timeout_seconds)
    : driver_(io),
      trust_(std::move(trust)),
      timeout_ms_(to_milliseconds(timeout_seconds)),
      hosts_(kConnectionsPerHost) {}

HttpClient::~HttpClient() = default;

std::vector<PeerCertificate> HttpClient::certificates_along(
    const std::vector<std::string>& hops) const {
  std::vector<PeerCertificate> found;
  for (const std::string& hop : hops) {
    std::optional<PeerCertificate> certificate = certificates_.find(hop);
    if (certificate && std::ranges::find(found, *certificate) == found.end()) {
      found.push_back(std::move(*certificate));
    }
  }
  return found;
}

CURLcode HttpClient::on_tls_context(CURL* easy, void* ssl_ctx, void* client) {
  auto* self = static_cast<HttpClient*>(client);
  const CURLcode trusted = self->trust_.use_in(ssl_ctx);
  if (trusted == CURLE_OK) {
    self->certificates_.watch(ssl_ctx, easy);
  }
  return trusted;
}

asio::awaitable<HttpReply> HttpClient::send(HttpMethod method, std::string_view url) {
  co_return co_await send(HttpRequest{method, url, nullptr, nullptr});
}

asio::awaitable<HttpReply> HttpClient::send(HttpRequest request) {
  HttpReply reply = co_await perform_request(request);
  if (request.secrets != nullptr) {
    // The cause is already without them; these texts name the URL.
    for (std::string* text : {&reply.error, &reply.body_error}) {
      *text = hide_secrets(*text, *request.secrets);
    }
  }
  co_return reply;
}

asio::awaitable<HttpReply> HttpClient::perform_request(HttpRequest request) {
  const std::string_view url = request.url;
  const RequestUrl checked = classify_url(url);
  if (checked.kind == RequestUrl::Kind::not_absolute) {
    co_return early_failure("builder error", "", CURLE_URL_MALFORMAT);
  }
  if (checked.kind == RequestUrl::Kind::unusable) {
    co_return early_failure("builder error", checked.shown, CURLE_UNSUPPORTED_PROTOCOL);
  }
  // curl reads a zero limit as "no limit", and even 1 ms lets a loopback
  // request through; a zero limit must fail like a time-out.
  if (timeout_ms_ == 0) {
    co_return early_failure("error sending request", checked.shown, CURLE_OPERATION_TIMEDOUT);
  }
  const std::optional<HostSlots::Slot> slot = co_await hosts_.acquire(checked.host);
  if (!slot) {
    co_return early_failure("error sending request", checked.shown, CURLE_ABORTED_BY_CALLBACK);
  }
  const Lease lease(*this);
  if (lease.easy() == nullptr) {
    HttpReply reply = early_failure("error sending request", checked.shown, CURLE_FAILED_INIT);
    reply.local_failure = std::strerror(ENOMEM);
    co_return reply;
  }
  const std::string text(url);
  const std::vector<std::string> secrets =
      request.secrets != nullptr ? *request.secrets : std::vector<std::string>{};
  BodyRead body{request.method == HttpMethod::get ? request.body : nullptr};
  HeadReader reader;
  reader.stop_at_final_head = request.method == HttpMethod::get && body.sink == nullptr;
  reader.check = request.check;
  set_request_options(lease.easy(), request.method, text, reader, body);
  lease.hide(secrets);
  lease.clear_error();
  const std::uint64_t failed_allocations = curl_failed_allocations();
  const CURLcode code = co_await driver_.perform(lease.easy());
  if (reader.final_status) {
    HttpReply reply{reader.final_status, "", "", certificates_along(reader.hops)};
    if (body.sink != nullptr && code != CURLE_OK && !body.stopped && !reader.stopped) {
      reply.cause = failure_cause(code, lease.error(), secrets);
      reply.body_error = judge_failure(code, lease.easy(), url, reply.cause).error;
    }
    co_return reply;
  }
  const std::string cause = failure_cause(code, lease.error(), secrets);
  const FailureJudgement judged = judge_request_failure(facts_of(
      code, lease.easy(), lease.socket_errno(), curl_failed_allocations() != failed_allocations));
  HttpReply reply = judged.reason.empty() ? judge_failure(code, lease.easy(), url, cause)
                                          : answer_failure(lease.easy(), url, judged.reason);
  reply.local_failure = judged.local;
  co_return reply;
}

namespace {

// The header lines of a POST, which curl copies when it sends them.
struct CurlHeaders {
  curl_slist* list = nullptr;
  CurlHeaders() = default;
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;
  ~CurlHeaders() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) {
      return false;
    }
    list = longer;
    return true;
  }
};

void set_post_options(CURL* easy, const std::string& url, const HttpPost& post,
                      const CurlHeaders& headers) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
}

// The status of a POST's answer, when one came: the transfer ended, or it
// was stopped only because its body went past what is dropped.
std::optional<unsigned> answered_status(CURL* easy, CURLcode code, const BodyRead& body) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0 || (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body.stopped))) {
    return std::nullopt;
  }
  return static_cast<unsigned>(status);
}

}  // namespace

// A POST gets a handle of its own, never pooled: its options (the body, the
// headers, no redirects, the debug log that hides the URL's secrets) must
// not leak into the probes' requests.
asio::awaitable<HttpReply> HttpClient::post(std::string_view url, const HttpPost& post,
                                            const SecretUrl& hidden) {
  if (timeout_ms_ == 0) {
    co_return early_failure("error sending request", hidden.shown, CURLE_OPERATION_TIMEDOUT);
  }
  Handle handle;
  handle.easy.reset(curl_easy_init());
  CurlHeaders headers;
  bool made = handle.easy != nullptr && headers.add("Content-Type: " + post.content_type) &&
              headers.add("Expect:");  // no 100-continue round trip for a small body
  for (const std::string& line : post.headers) {
    made = made && headers.add(line);
  }
  if (!made) {
    HttpReply reply = early_failure("error sending request", hidden.shown, CURLE_OUT_OF_MEMORY);
    reply.local_failure = std::strerror(ENOMEM);
    co_return reply;
  }
  CURL* easy = handle.easy.get();
  set_common_options(easy, timeout_ms_);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle.error_buffer.data());
  trust_.apply(easy);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  handle.debug.hide(hidden.secrets);
  handle.debug.attach(easy);
  const std::string text(url);
  BodyRead body;
  set_post_options(easy, text, post, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const CURLcode code = co_await driver_.perform(easy);
  if (const std::optional<unsigned> status = answered_status(easy, code, body)) {
    co_return HttpReply{status, "", ""};
  }
  const std::string cause = failure_cause(code, handle.error_buffer.data(), hidden.secrets);
  co_return failure("error sending request", hidden.shown, cause);
}

Result<std::unique_ptr<HttpClient>> build_http_client(asio::io_context& io,
                                                      std::uint64_t timeout_seconds) {
  init_curl_once();
  adopt_upper_case_http_proxy();
  auto trust = TrustStore::load();
  if (!trust) {
    return std::move(trust).error().context("failed to build HTTP client");
  }
  return std::make_unique<HttpClient>(io, std::move(*trust), timeout_seconds);
}

}  // namespace siteward
