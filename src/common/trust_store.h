#pragma once

#include <curl/curl.h>

#include <string>

#include "common/error.h"

namespace siteward {

// The certificates a TLS peer must chain to: the public web roots built into
// the program, plus the PEM file named by SITEWARD_EXTRA_CA_CERTS when set.
// The operating system's store is never consulted.
class TrustStore {
 public:
  // Reads SITEWARD_EXTRA_CA_CERTS; an unreadable or invalid file is an error.
  [[nodiscard]] static Result<TrustStore> load();

  // Makes `easy` verify peers and host names against these certificates only.
  void apply(CURL* easy) const;

  [[nodiscard]] const std::string& pem() const { return pem_; }

 private:
  explicit TrustStore(std::string pem) : pem_(std::move(pem)) {}
  std::string pem_;
};

}  // namespace siteward
