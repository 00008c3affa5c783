#include "checking/http_client.h"

#include <gtest/gtest.h>

#include <string>

#include "support/run_coroutine.h"
#include "support/scoped_env.h"
#include "support/servers.h"

namespace siteward {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string port_of(std::uint16_t port) { return std::to_string(port); }

class HttpClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<HttpClient> build(std::uint64_t timeout_seconds = 5) {
    auto client = build_http_client(io, timeout_seconds);
    if (!client.ok()) {
      ADD_FAILURE() << client.error().one_line();
      return nullptr;
    }
    return std::move(*client);
  }

  HttpReply send(HttpClient& client, HttpMethod method, const std::string& url) {
    return testing::run_coroutine(io, client.send(method, url));
  }

  // "200" or the error text.
  std::string outcome(HttpClient& client, HttpMethod method, const std::string& url) {
    const HttpReply reply = send(client, method, url);
    return reply.status ? std::to_string(*reply.status) : reply.error;
  }

  asio::io_context io;
};

TEST_F(HttpClientTest, BuildFailsOnABadExtraCaFile) {
  const ScopedEnv env("SITEWARD_EXTRA_CA_CERTS", "/nonexistent/ca.pem");
  const auto client = build_http_client(io, 10);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "failed to build HTTP client");
  EXPECT_EQ(client.error().one_line(),
            "failed to build HTTP client: failed to read SITEWARD_EXTRA_CA_CERTS file "
            "/nonexistent/ca.pem: No such file or directory");
}

TEST_F(HttpClientTest, SendsTheFixedHeadersOverHttp11AndReusesOneConnection) {
  const testing::Nginx nginx;
  const auto client = build();
  ASSERT_TRUE(client);
  const std::string base = "http://127.0.0.1:" + port_of(nginx.plain_port());
  EXPECT_EQ(outcome(*client, HttpMethod::head, base + "/"), "200");
  EXPECT_EQ(outcome(*client, HttpMethod::head, base + "/missing"), "404");
  EXPECT_EQ(outcome(*client, HttpMethod::head, base + "/moved"), "200");
  const auto log = nginx.access_log();
  ASSERT_EQ(log.size(), 4U);
  const std::string connection = log[0].substr(0, log[0].find(' '));
  const std::string headers = R"x( - "siteward/0.1.0 (+polite uptime check)" "*/*")x";
  const std::vector<std::string> expected = {
      connection + " HEAD / HTTP/1.1 200" + headers,
      connection + " HEAD /missing HTTP/1.1 404" + headers,
      connection + " HEAD /moved HTTP/1.1 301" + headers,
      connection + " HEAD /index.html HTTP/1.1 200" + headers,
  };
  EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace siteward
