#include "checking/peer_certificates.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>

namespace siteward {
namespace {

// Where a URL leads: its host in lower case (IPv6 in brackets) and its port.
struct Origin {
  std::string host;
  unsigned port = 0;
};

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextCleanup {
  void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::unique_ptr<char, TextCleanup> text(raw);
  return std::string(text.get());
}

std::optional<Origin> https_origin(std::string_view text) {
  const std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
  const std::string copy(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(url.get(), CURLUPART_HOST, 0);
  const auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || *scheme != "https" || !host || !port) {
    return std::nullopt;
  }
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
  if (error != std::errc{} || end != port->data() + port->size()) {
    return std::nullopt;
  }
  std::transform(host->begin(), host->end(), host->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Origin{std::move(*host), number};
}

// The site a connection is for, kept with its TLS context.
struct Watch {
  PeerCertificates* seen;
  Origin origin;
};

void free_watch(void* /*parent*/, void* watch, CRYPTO_EX_DATA* /*data*/, int /*index*/,
                long /*argl*/, void* /*argp*/) {
  delete static_cast<Watch*>(watch);
}

int watch_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_watch);
  return index;
}

bool names_host(X509* certificate, const std::string& host) {
  if (host.starts_with('[')) {
    return X509_check_ip_asc(certificate, host.substr(1, host.size() - 2).c_str(), 0) == 1;
  }
  if (X509_check_ip_asc(certificate, host.c_str(), 0) == 1) {
    return true;
  }
  return X509_check_host(certificate, host.data(), host.size(), 0, nullptr) == 1;
}

// ASN.1 times reach 9999-12-31, the date that means "no expiry", far past
// the nanosecond clock's end in 2262: such a time reads as the latest
// instant there is, which no warning window reaches.
std::optional<UtcTime> not_after(const X509* certificate) {
  using namespace std::chrono;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &tm) != 1) {
    return std::nullopt;
  }
  const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                            day{static_cast<unsigned>(tm.tm_mday)}};
  const sys_seconds at =
      sys_days{date} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  if (at > floor<seconds>(UtcTime::max())) {
    return UtcTime::max();
  }
  if (at < ceil<seconds>(UtcTime::min())) {
    return UtcTime::min();
  }
  return time_point_cast<UtcTime::duration>(at);
}

std::string issuer_name(const X509* certificate) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  // RFC 2253 order and escaping, but UTF-8 kept as it is.
  X509_NAME_print_ex(out.get(), X509_get_issuer_name(certificate), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return {data, static_cast<std::size_t>(std::max(size, 0L))};
}

// A resumed session skips verification but keeps its peer's certificate and
// verification result, so the end of every handshake is the one place that
// sees them all.
void on_tls_event(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) {
    return;
  }
  const auto* watch = static_cast<Watch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), watch_index()));
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (watch == nullptr || leaf == nullptr || SSL_get_verify_result(ssl) != X509_V_OK ||
      !names_host(leaf, watch->origin.host)) {
    return;
  }
  if (const auto expiry = not_after(leaf)) {
    watch->seen->remember({watch->origin.host, watch->origin.port, *expiry, issuer_name(leaf)});
  }
}

std::string effective_url(CURL* easy) {
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? url : "";
}

}  // namespace

// libcurl makes a context for every connection and calls back while the URL
// being connected to (after redirects, the current hop) is the handle's
// effective URL.
void PeerCertificates::watch(void* ssl_ctx, CURL* easy) {
  auto origin = https_origin(effective_url(easy));
  if (!origin) {
    return;
  }
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto watch = std::make_unique<Watch>(Watch{this, std::move(*origin)});
  if (SSL_CTX_set_ex_data(ctx, watch_index(), watch.get()) != 1) {
    return;
  }
  static_cast<void>(watch.release());  // the context frees it (free_watch)
  SSL_CTX_set_info_callback(ctx, &on_tls_event);
}

std::optional<PeerCertificate> PeerCertificates::find(std::string_view url) const {
  const auto origin = https_origin(url);
  if (!origin) {
    return std::nullopt;
  }
  const auto found = seen_.find({origin->host, origin->port});
  return found == seen_.end() ? std::nullopt : std::optional(found->second);
}

void PeerCertificates::remember(PeerCertificate certificate) {
  auto key = std::make_pair(certificate.host, certificate.port);
  seen_.insert_or_assign(std::move(key), std::move(certificate));
}

}  // namespace siteward
