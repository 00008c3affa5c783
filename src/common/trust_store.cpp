#include "common/trust_store.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/builtin_roots.h"

namespace siteward {

namespace {

constexpr std::string_view kExtraVariable = "SITEWARD_EXTRA_CA_CERTS";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using File = std::unique_ptr<std::FILE, FileClose>;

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

Result<std::string> read_whole_file(const std::string& path) {
  const File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return Error(std::strerror(errno));
  }
  std::string text;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    text.append(buffer, got);
  }
  if (std::ferror(file.get()) != 0) {
    return Error(std::strerror(errno));
  }
  return text;
}

Result<std::string> load_extra_certificates(const std::string& path) {
  auto text = read_whole_file(path);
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

Result<TrustStore> TrustStore::load() {
  std::string pem(builtin_roots_pem());
  const char* extra = std::getenv(std::string(kExtraVariable).c_str());
  if (extra == nullptr || *extra == '\0') {
    return TrustStore(std::move(pem));
  }
  auto certificates = load_extra_certificates(extra);
  if (!certificates) {
    return std::move(certificates).error();
  }
  pem += *certificates;
  return TrustStore(std::move(pem));
}

// Debian's libcurl reads /etc/ssl/certs unless both paths are cleared.
void TrustStore::apply(CURL* easy) const {
  curl_blob blob{const_cast<char*>(pem_.data()), pem_.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
}

}  // namespace siteward
