#include "common/trust_store.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "common/builtin_roots.h"
#include "common/file.h"

namespace siteward {

namespace {

constexpr std::string_view kExtraVariable = "SITEWARD_EXTRA_CA_CERTS";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// Reading stops at the first block OpenSSL cannot take; only the plain end of
// the text is a clean stop.
bool stopped_at_end() {
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  return ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return {data, static_cast<std::size_t>(size)};
}

Result<std::string> load_extra_certificates(const std::string& path) {
  auto text = read_file(path);
  if (!text) {
    return std::move(text).error().context(
        fmt::format("failed to read {} file {}", kExtraVariable, path));
  }
  auto certificates = certificates_in_pem(*text);
  if (!certificates) {
    return std::move(certificates)
        .error()
        .context(fmt::format("invalid {} file {}", kExtraVariable, path));
  }
  return certificates;
}

// Every certificate of `pem`, which certificates_in_pem has already checked.
void add_certificates(X509_STORE* store, std::string_view pem) {
  const Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (const Certificate certificate{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    X509_STORE_add_cert(store, certificate.get());
  }
  ERR_clear_error();
}

}  // namespace

// Re-encoding what OpenSSL parsed leaves out anything that is not a
// certificate (a private key kept in the same file, say) and makes sure the
// joined text never holds a block that would make libcurl reject all of it.
Result<std::string> certificates_in_pem(std::string_view text) {
  ERR_clear_error();
  const Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  const Bio out(BIO_new(BIO_s_mem()));
  int count = 0;
  while (const Certificate certificate{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    PEM_write_bio_X509(out.get(), certificate.get());
    ++count;
  }
  if (!stopped_at_end()) {
    return Error(fmt::format("PEM certificate number {} cannot be read", count + 1));
  }
  if (count == 0) {
    return Error("no PEM certificate found");
  }
  return bio_text(out.get());
}

struct TrustStore::Lazy {
  explicit Lazy(std::string extra) : extra_pem(std::move(extra)) {}

  X509_STORE* get() {
    if (!store) {
      store.reset(X509_STORE_new());
      if (store) {
        add_certificates(store.get(), builtin_roots_pem());
        add_certificates(store.get(), extra_pem);
      }
    }
    return store.get();
  }

  // Replaces the store of each new TLS context with ours; without one the
  // handshake fails.
  static CURLcode use(CURL* /*easy*/, void* ssl_ctx, void* lazy) {
    return static_cast<Lazy*>(lazy)->install(ssl_ctx);
  }

  CURLcode install(void* ssl_ctx) {
    X509_STORE* cert_store = get();
    if (cert_store == nullptr) {
      return CURLE_OUT_OF_MEMORY;
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), cert_store);
    return CURLE_OK;
  }

  std::string extra_pem;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store{nullptr, &X509_STORE_free};
};

Result<TrustStore> TrustStore::load() {
  const char* extra = std::getenv(std::string(kExtraVariable).c_str());
  if (extra == nullptr || *extra == '\0') {
    return TrustStore("");
  }
  auto certificates = load_extra_certificates(extra);
  if (!certificates) {
    return std::move(certificates).error();
  }
  return TrustStore(std::move(*certificates));
}

TrustStore::TrustStore(std::string extra_pem)
    : lazy_(std::make_shared<Lazy>(std::move(extra_pem))) {}

std::string TrustStore::pem() const { return std::string(builtin_roots_pem()) + lazy_->extra_pem; }

X509_STORE* TrustStore::store() const { return lazy_->get(); }

CURLcode TrustStore::use_in(void* ssl_ctx) const { return lazy_->install(ssl_ctx); }

// Debian's libcurl reads /etc/ssl/certs unless both paths are cleared; with
// them cleared a connection trusts nothing until Lazy::use gives it ours. An
// HTTPS proxy gets the same store, or, where libcurl does not call back for
// it, none, and then fails verification.
void TrustStore::apply(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Lazy::use);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, lazy_.get());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
}

}  // namespace siteward
