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

  [[nodiscard]] const std::string& pem() const { return pem_; }

 private:
  explicit TrustStore(std::string pem);
  std::string pem_;
  // Parsed once and shared by every TLS connection: libcurl would otherwise
  // copy the whole PEM text into every request and parse it again for every
  // connection.
  std::shared_ptr<x509_store_st> store_;
};

// The certificates of PEM `text`, re-encoded as PEM; other blocks are left
// out. No certificate at all, or one that cannot be parsed, is an error.
[[nodiscard]] Result<std::string> certificates_in_pem(std::string_view text);

}  // namespace siteward
