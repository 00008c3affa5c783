#include "checking/peer_certificates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/curl_driver.h"
#include "common/trust_store.h"
#include "support/scoped_env.h"
#include "support/servers.h"

namespace siteward {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// What the HTTP client installs for every TLS context libcurl makes.
struct Watcher {
  const TrustStore* trust;
  PeerCertificates* certificates;
};

CURLcode on_tls_context(CURL* easy, void* ssl_ctx, void* data) {
  const auto* watcher = static_cast<const Watcher*>(data);
  const CURLcode trusted = watcher->trust->use_in(ssl_ctx);
  if (trusted == CURLE_OK) {
    watcher->certificates->watch(ssl_ctx, easy);
  }
  return trusted;
}

class PeerCertificatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    trusted = testing::make_test_certificate(dir->path(), "trusted");
    misnamed =
        testing::make_certificate_signed_by(trusted, dir->path(), "misnamed", "DNS:elsewhere.test");
    untrusted = testing::make_test_certificate(dir->path(), "untrusted");
    nginx = new testing::Nginx({trusted, misnamed, untrusted});
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete dir;
  }

  static std::string url(std::size_t server, const std::string& host) {
    return "https://" + host + ":" + std::to_string(nginx->tls_port(server)) + "/";
  }

  // One HEAD request to `url`, wired as the HTTP client wires its requests
  // but with libcurl's own host-name check off: the chain alone then decides
  // whether the handshake ends well, and only PeerCertificates is left to
  // refuse a certificate for another name.
  void head(const TrustStore& trust, const std::string& url) {
    const CurlEasy easy(curl_easy_init());
    ASSERT_TRUE(easy);
    Watcher watcher{&trust, &certificates};
    trust.apply(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
    curl_easy_setopt(easy.get(), CURLOPT_SSL_CTX_DATA, &watcher);
    curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_perform(easy.get());
  }

  static TempDir* dir;
  static testing::TestCertificate trusted;
  static testing::TestCertificate misnamed;
  static testing::TestCertificate untrusted;
  static testing::Nginx* nginx;
  PeerCertificates certificates;
};

TempDir* PeerCertificatesTest::dir = nullptr;
testing::TestCertificate PeerCertificatesTest::trusted;
testing::TestCertificate PeerCertificatesTest::misnamed;
testing::TestCertificate PeerCertificatesTest::untrusted;
testing::Nginx* PeerCertificatesTest::nginx = nullptr;

// A virtual host that serves its default certificate (trusted, but for
// another name) must not have that certificate's expiry warned about as the
// site's.
TEST_F(PeerCertificatesTest, KeepsOnlyATrustedCertificateThatNamesTheHost) {
  const ScopedEnv env("SITEWARD_EXTRA_CA_CERTS", trusted.ca.string());
  const auto trust = TrustStore::load();
  ASSERT_TRUE(trust.ok()) << trust.error().one_line();
  struct Case {
    std::size_t server;  // 0 trusted, 1 misnamed, 2 untrusted
    std::string host;
    bool kept;
  };
  const std::vector<Case> cases = {
      {0, "127.0.0.1", true},  {0, "localhost", true},  {1, "127.0.0.1", false},
      {1, "localhost", false}, {2, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    const std::string target = url(c.server, c.host);
    head(*trust, target);
    const auto found = certificates.find(target);
    EXPECT_EQ(found.has_value(), c.kept) << target;
    if (found) {
      EXPECT_EQ(found->host, c.host) << target;
      EXPECT_EQ(found->port, nginx->tls_port(c.server)) << target;
      EXPECT_EQ(found->issuer, "CN=siteward test CA trusted") << target;
    }
  }
}

}  // namespace
}  // namespace siteward
