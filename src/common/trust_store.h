#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace siteward {

// The certificates a TLS peer must chain to: the public web roots built into
// the program, plus the PEM file named by SITEWARD_EXTRA_CA_CERTS when set.
// The operating system's store is never consulted.
class TrustStore {
 public:
  // Reads SITEWARD_EXTRA_CA_CERTS (unset or empty: no extra file). A file
  // that cannot be read, or that holds no certificate or a broken one, is an
  // error naming the file.
  [[nodiscard]] static Result<TrustStore> load();

  // Makes `easy` verify peers and host names against these certificates only.
  // The handle refers to certificates held here: this object (or a copy of
  // it) must outlive the handle's transfers.
  void apply(CURL* easy) const;

  // Gives `ssl_ctx`, a TLS context libcurl has just made (the argument of
  // its CURLOPT_SSL_CTX_FUNCTION), these certificates as its store; what
  // apply() installs does this. For a caller that installs its own context
  // function over apply()'s and must still trust these.
  [[nodiscard]] CURLcode use_in(void* ssl_ctx) const;

  // Every trusted certificate as PEM text: the built-in roots, then the
  // extra file's.
  [[nodiscard]] std::string pem() const;

  // The OpenSSL store of these certificates, made on first use (the first
  // TLS handshake): decoding the built-in roots is most of a plain-http
  // run's start-up, and such a run never needs them. On the thread of the
  // handshakes only.
  [[nodiscard]] x509_store_st* store() const;

 private:
  struct Lazy;
  explicit TrustStore(std::string extra_pem);
  // Shared by copies and by every TLS connection: libcurl would otherwise
  // copy the whole PEM text into every request and parse it again for every
  // connection.
  std::shared_ptr<Lazy> lazy_;
};

// The certificates of PEM `text`, re-encoded as PEM; other blocks are left
// out. No certificate at all, or one that cannot be parsed, is an error.
[[nodiscard]] Result<std::string> certificates_in_pem(std::string_view text);

}  // namespace siteward
