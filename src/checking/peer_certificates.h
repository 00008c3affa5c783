#pragma once

#include <curl/curl.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "checking/outcome.h"

namespace siteward {

// The certificates the HTTP client's TLS connections were verified with, by
// the host and port they were made to. Kept for the client's whole life, so a
// request that reuses a pooled connection (no handshake of its own) still
// finds the certificate of that connection. Used on the client's one thread
// only.
class PeerCertificates {
 public:
  PeerCertificates() = default;
  PeerCertificates(const PeerCertificates&) = delete;
  PeerCertificates& operator=(const PeerCertificates&) = delete;

  // Watches the connection that libcurl has just made `ssl_ctx` (an OpenSSL
  // SSL_CTX) for, on behalf of `easy`: once its handshake is done with a
  // verified chain whose leaf certificate names the host of the URL `easy` is
  // connecting to, that certificate is kept. A proxy's own certificate names
  // the proxy, so it is never taken for the site's. This object must outlive
  // the context.
  void watch(void* ssl_ctx, CURL* easy);

  // The certificate last seen for the host and port of the https `url`;
  // nothing for another scheme or a host never reached over TLS.
  [[nodiscard]] std::optional<PeerCertificate> find(std::string_view url) const;

  // Keeps `certificate` under its host and port.
  void remember(PeerCertificate certificate);

 private:
  std::map<std::pair<std::string, unsigned>, PeerCertificate> seen_;
};

}  // namespace siteward
