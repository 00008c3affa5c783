#include "mail/mailer.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "common/curl_debug.h"
#include "common/curl_driver.h"
#include "common/log.h"
#include "common/time.h"
#include "common/trust_store.h"

namespace siteward {
namespace {

constexpr std::string_view kLocalhostLiteral = "[127.0.0.1]";

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

bool is_host_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

// The EHLO name must be a domain or an address literal; a host name that is
// anything else could not be sent safely, so the literal stands in for it.
std::string ehlo_name() {
  std::array<char, 256> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
    return std::string(kLocalhostLiteral);
  }
  const std::string_view name(buffer.data());
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_host_name_char)) {
    return std::string(kLocalhostLiteral);
  }
  return std::string(name);
}

// The server as the host part of a URL; nothing that could change the URL's
// meaning (user info, path, another port) gets through.
std::optional<std::string> url_host(std::string_view server) {
  if (server.find(':') != std::string_view::npos) {
    if (std::all_of(server.begin(), server.end(), is_ipv6_char)) {
      return fmt::format("[{}]", server);
    }
    return std::nullopt;
  }
  if (server.empty() || !std::all_of(server.begin(), server.end(), is_host_name_char)) {
    return std::nullopt;
  }
  return std::string(server);
}

std::string escaped(CURL* easy, std::string_view text) {
  const std::unique_ptr<char, CurlFree> out(
      curl_easy_escape(easy, text.data(), static_cast<int>(text.size())));
  return out ? std::string(out.get()) : std::string();
}

// The message being uploaded by one transfer.
struct Upload {
  std::string_view rest;
  bool started = false;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& upload = *static_cast<Upload*>(user);
  upload.started = true;
  const std::size_t n = std::min(size * count, upload.rest.size());
  std::memcpy(buffer, upload.rest.data(), n);
  upload.rest.remove_prefix(n);
  return n;
}

// What stands between the greeting and the envelope of one transfer.
struct LoginGate {
  const CurlDebugLog* trace = nullptr;
  bool login_required = false;
  bool refused = false;
};

// libcurl goes on without a login when the server offers no AUTH at all.
// It calls this once the connection is set up (login included) and before
// MAIL FROM, the last moment at which nothing of the mail has left.
int check_login(void* user, char* /*remote_ip*/, char* /*local_ip*/, int /*remote_port*/,
                int /*local_port*/) {
  auto& gate = *static_cast<LoginGate*>(user);
  gate.refused = gate.login_required && !gate.trace->logged_in();
  return gate.refused ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

std::string no_usable_login(const std::vector<std::string>& offered) {
  return fmt::format(
      "the server offers no login mechanism that can be used (offered: {}; usable: PLAIN, "
      "LOGIN)",
      offered.empty() ? std::string("none") : fmt::format("{}", fmt::join(offered, " ")));
}

struct Attempt {
  CURLcode code = CURLE_OK;
  std::string reason;
  bool nothing_sent = false;  // no new connection, no reply, no message byte
};

}  // namespace

struct Mailer::Impl {
  Impl(SmtpConfig config, TrustStore trust, asio::io_context& io, const MailTimeouts& timeouts)
      : config(std::move(config)),
        trust(std::move(trust)),
        timeouts(timeouts),
        driver(std::make_unique<CurlDriver>(io)) {}
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Result<void> prepare();
  void set_envelope(const OutgoingMail& mail, Upload& upload);
  asio::awaitable<Attempt> attempt(const OutgoingMail& mail);
  [[nodiscard]] Attempt describe(CURLcode code, const Upload& upload, const LoginGate& gate) const;
  [[nodiscard]] std::string reason(CURLcode code, const LoginGate& gate) const;
  [[nodiscard]] bool never_greeted() const;

  [[nodiscard]] bool login_required() const { return config.username && config.password; }

  SmtpConfig config;
  TrustStore trust;
  MailTimeouts timeouts;
  // Always installed, whatever the log filter: it is what sees the login.
  CurlDebugLog trace;
  // Declared before the easy handle so that it goes after it: the driver's
  // connection pool is closed with QUIT when the driver is destroyed.
  std::unique_ptr<CurlDriver> driver;
  CurlEasy easy;
  Slist recipients;
  std::array<char, CURL_ERROR_SIZE> error{};
  bool connection_pooled = false;
  // Why the server could not be reached, once it could not.
  std::optional<std::string> unreachable;
};

// The handle is made once and reused by every send, which is what lets
// libcurl hand the next send the connection of the previous one.
Result<void> Mailer::Impl::prepare() {
  if (easy) {
    return {};
  }
  const std::optional<std::string> host = url_host(config.server);
  if (!host) {
    return Error("SMTP server name is not a host name or IP address");
  }
  easy.reset(curl_easy_init());
  if (!easy) {
    return Error("cannot create a libcurl handle");
  }
  CURL* e = easy.get();
  const std::string url =
      fmt::format("smtp://{}:{}/{}", *host, config.port,
                  escaped(e, config.helo_name ? *config.helo_name : ehlo_name()));
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  trust.apply(e);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(timeouts.reply.count()));
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &check_login);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error.data());
  trace.install(e);
  if (login_required()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, config.username->c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, config.password->c_str());
    curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
  }
  return {};
}

void Mailer::Impl::set_envelope(const OutgoingMail& mail, Upload& upload) {
  CURL* e = easy.get();
  const std::string sender = fmt::format("<{}>", mail.envelope_sender);
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, sender.c_str());
  recipients.reset();
  for (const std::string& address : mail.envelope_recipients) {
    const std::string bracketed = fmt::format("<{}>", address);
    recipients.reset(curl_slist_append(recipients.release(), bracketed.c_str()));
  }
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(e, CURLOPT_READDATA, &upload);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.data.size()));
  error[0] = '\0';
}

asio::awaitable<Attempt> Mailer::Impl::attempt(const OutgoingMail& mail) {
  Upload upload;
  upload.rest = mail.data;
  LoginGate gate{.trace = &trace, .login_required = login_required()};
  curl_easy_setopt(easy.get(), CURLOPT_PREREQDATA, &gate);
  set_envelope(mail, upload);
  trace.begin_transfer();
  const CURLcode code = co_await driver->perform(easy.get());
  const bool reused = connection_pooled;
  connection_pooled = code == CURLE_OK;
  Attempt result = describe(code, upload, gate);
  result.nothing_sent = result.nothing_sent && reused;
  co_return result;
}

Attempt Mailer::Impl::describe(CURLcode code, const Upload& upload, const LoginGate& gate) const {
  Attempt result;
  result.code = code;
  if (code == CURLE_OK) {
    return result;
  }
  result.reason = reason(code, gate);
  long connects = 0;
  long reply = 0;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply);
  curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
  result.nothing_sent =
      !gate.refused && connects == 0 && reply == 0 && uploaded == 0 && !upload.started;
  return result;
}

// libcurl's own text names the step that failed ("RCPT failed: 550"); what
// the server said, and which recipient it refused, tell the operator why.
std::string Mailer::Impl::reason(CURLcode code, const LoginGate& gate) const {
  const bool no_mechanism = code == CURLE_LOGIN_DENIED && !trace.login_attempted();
  if (gate.refused || no_mechanism) {
    return no_usable_login(trace.offered_logins());
  }
  if (code == CURLE_OPERATION_TIMEDOUT && never_greeted()) {
    // libcurl's "0 bytes received" does not tell that the port is no SMTP
    // server, or one that is stuck.
    return fmt::format("SMTP server sent no greeting within {} s",
                       std::min(timeouts.connect, timeouts.reply).count());
  }
  std::string text = error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(code);
  if (trace.last_refusal().empty()) {
    return text;
  }
  if (!trace.refused_recipient().empty()) {
    text += fmt::format(" for {}", trace.refused_recipient());
  }
  return fmt::format("{}; the server said: {}", text, trace.last_refusal());
}

// A new connection was made and the server took it but has not said a word:
// the greeting is the first thing a server says.
bool Mailer::Impl::never_greeted() const {
  long connects = 0;
  curl_off_t connect_time = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connect_time);
  return connects > 0 && connect_time > 0 && !trace.heard_from_server();
}

// Every mail has been accepted by the time the transport goes, so a server
// that never answers the closing QUIT must not hold the program for the
// whole reply limit.
Mailer::Impl::~Impl() { driver->limit_goodbye(timeouts.quit); }

Mailer::Mailer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mailer::Mailer(Mailer&& other) noexcept = default;
Mailer& Mailer::operator=(Mailer&& other) noexcept = default;
Mailer::~Mailer() = default;

namespace {

// A failure of the server as a whole, rather than a refusal of one mail:
// the next mail would only wait for it again.
bool is_unreachable(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

}  // namespace

// libcurl 7.88 hands out a pooled connection that the server has already
// closed and then fails; one more try is safe exactly when nothing of the
// message can have reached the server.
asio::awaitable<Result<void>> Mailer::send(const OutgoingMail& mail) {
  if (impl_->unreachable) {
    co_return Error(
        fmt::format("not tried: the SMTP server failed earlier: {}", *impl_->unreachable));
  }
  if (auto prepared = impl_->prepare(); !prepared) {
    co_return prepared;
  }
  Attempt result = co_await impl_->attempt(mail);
  if (result.code != CURLE_OK && result.nothing_sent) {
    result = co_await impl_->attempt(mail);
  }
  if (result.code != CURLE_OK) {
    if (is_unreachable(result.code)) {
      impl_->unreachable = result.reason;
    }
    co_return Error(result.reason);
  }
  co_return Result<void>();
}

Result<Mailer> build_mailer(const SmtpConfig& config, asio::io_context& io,
                            const MailTimeouts& timeouts) {
  auto trust = TrustStore::load();
  if (!trust) {
    return std::move(trust).error().context(
        fmt::format("invalid SMTP server name {}", config.server));
  }
  return Mailer(std::make_unique<Mailer::Impl>(config, std::move(*trust), io, timeouts));
}

}  // namespace siteward
