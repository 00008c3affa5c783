/*
 * Checks the HTTP client's behaviour end to end, by sending requests to servers on the loopback
 * interface and comparing what comes back. A test first sets the environment variables it depends
 * on, then builds a client on the fixture's io_context, because the extra CA and the proxy
 * variables are taken up at build time. Requests run one after another, each to its end, and the
 * reply's status, error text, cause or certificates are then compared. The scripted server and the
 * TLS server are shared by a whole suite, so hit counts and log lines carry over from test to
 * test.
 */
#include "checking/http_client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/run_coroutine.h"
#include "support/scoped_env.h"
#include "support/servers.h"

namespace siteward {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string port_of(std::uint16_t port) { return std::to_string(port); }

// The certificate file's notAfter, as the openssl command reads it.
UtcTime expiry_of(const std::filesystem::path& certificate) {
  const std::string command = "openssl x509 -noout -enddate -in " + certificate.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  std::array<char, 128> line{};
  // The null test comes first, as fgets must not be given a null pipe. The result is kept so that
  // the pipe can be closed before the outcome is judged.
  const bool read = pipe != nullptr && std::fgets(line.data(), line.size(), pipe) != nullptr;
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  // Zeroed because strptime sets just the fields its format names and would leave the others
  // indeterminate.
  std::tm tm{};
  if (!read || ::strptime(line.data(), "notAfter=%b %d %H:%M:%S %Y GMT", &tm) == nullptr) {
    // A non-fatal failure, since the ASSERT macros need a function returning void. The function
    // still returns a time after it, made from whatever tm holds, but the test is already marked
    // as failed.
    ADD_FAILURE() << "no notAfter in " << certificate;
  }
  // timegm reads the fields as UTC, which matches the GMT in openssl's line; mktime would shift
  // the result by the local time zone.
  return UtcTime{std::chrono::seconds{::timegm(&tm)}};
}

// The io_context lives in the fixture, so it outlives a client held in a local variable of the
// test body. The client's driver is built on that context and must be gone before it.
class HttpClientTest : public ::testing::Test {
 protected:
  // Environment guards must be in place before this call. It returns null once it has recorded a
  // failure, so callers check the pointer with ASSERT_TRUE before they use the client.
  std::unique_ptr<HttpClient> build(std::uint64_t timeout_seconds = 5) {
    auto client = build_http_client(io, timeout_seconds);
    if (!client.ok()) {
      ADD_FAILURE() << client.error().one_line();
      return nullptr;
    }
    return std::move(*client);
  }

  HttpReply send(HttpClient& client, HttpMethod method, const std::string& url) {
    // The client takes the URL as a string_view, which stays valid because the coroutine has
    // finished by the time this returns its reply.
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
  // message() gives the outermost context alone, while one_line() joins the whole chain of causes
  // with colons, down to the system's own error text.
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
  // Three calls make four log lines, because /moved answers 301 and the client then requests
  // /index.html.
  const auto log = nginx.access_log(4);
  ASSERT_EQ(log.size(), 4U);
  // A log line begins with its connection's number. Putting the first line's number into all four
  // expected lines makes the comparison fail if a later request opened a connection of its own.
  const std::string connection = log[0].substr(0, log[0].find(' '));
  // The raw string needs the x delimiter because the text itself contains a parenthesis followed
  // by a quote, which would end a plain one. The dash is in the place where a TLS request's line
  // has http/1.1.
  const std::string headers = R"x( - "siteward/0.1.0 (+polite uptime check)" "*/*")x";
  const std::vector<std::string> expected = {
      connection + " HEAD / HTTP/1.1 200" + headers,
      connection + " HEAD /missing HTTP/1.1 404" + headers,
      connection + " HEAD /moved HTTP/1.1 301" + headers,
      connection + " HEAD /index.html HTTP/1.1 200" + headers,
  };
  EXPECT_EQ(log, expected);
}

// The server is started once for the suite and its counters are not reset between tests, so a test
// that checks hits() needs a path that no other test requests.
class ScriptedServerTest : public HttpClientTest {
 protected:
  static void SetUpTestSuite() { server = new testing::ScriptedHttpServer(); }
  static void TearDownTestSuite() { delete server; }
  static testing::ScriptedHttpServer* server;
};

testing::ScriptedHttpServer* ScriptedServerTest::server = nullptr;

TEST_F(ScriptedServerTest, TellsStatusesFromFailures) {
  // One second is short enough for /slow/3 to run into the limit, and the other cases must be
  // answered within it.
  const auto client = build(1);
  ASSERT_TRUE(client);
  const std::string base = server->url("");
  const std::string refused = "127.0.0.1:" + port_of(testing::free_port());
  struct Case {
    HttpMethod method;
    std::string url;
    std::string expected;
  };
  // Five redirects are allowed. /redirect/5 uses them all and arrives, while /redirect/6 goes
  // through 5, 4, 3 and 2 to 1, whose own redirect would be the sixth. A URL without a scheme has
  // no form to show, so its text is the bare "builder error".
  const std::vector<Case> cases = {
      {HttpMethod::head, base + "/status/204", "204"},
      {HttpMethod::get, base + "/status/503", "503"},
      {HttpMethod::head, base + "/status/302", "302"},
      {HttpMethod::head, base + "/redirect/5", "200"},
      {HttpMethod::get, base + "/redirect/5", "200"},
      // The URL shown is that of the request whose redirect was refused.
      {HttpMethod::head, base + "/redirect/6",
       "error following redirect for url (" + base + "/redirect/1)"},
      {HttpMethod::get, base + "/redirect/6",
       "error following redirect for url (" + base + "/redirect/1)"},
      {HttpMethod::head, base + "/redirect-to?ftp://127.0.0.1/file",
       "error following redirect for url (ftp://127.0.0.1/file)"},
      {HttpMethod::head, base + "/redirect-to?http://" + refused + "/gone",
       "error sending request for url (http://" + refused + "/gone)"},
      {HttpMethod::head, base + "/close-mid-head",
       "error sending request for url (" + base + "/close-mid-head)"},
      {HttpMethod::get, base + "/close-mid-head",
       "error sending request for url (" + base + "/close-mid-head)"},
      {HttpMethod::head, base + "/malformed",
       "error sending request for url (" + base + "/malformed)"},
      {HttpMethod::head, base + "/slow/3", "error sending request for url (" + base + "/slow/3)"},
      {HttpMethod::head, "HTTP://LOCALHOST:" + refused.substr(10),
       "error sending request for url (http://localhost:" + refused.substr(10) + "/)"},
      {HttpMethod::get, "ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)"},
      {HttpMethod::get, "127.0.0.1/x", "builder error"},
  };
  // One client serves all cases, so its pooled handle goes from HEAD to GET and from failures to
  // successes. An option or error text left over from one request would show up in the next case.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(*client, c.method, c.url), c.expected) << c.url;
  }
}

TEST_F(ScriptedServerTest, FollowsOnlyRedirectStatuses) {
  const auto client = build(1);
  ASSERT_TRUE(client);
  // Each answers its status with a location that leads to a 404.
  const std::vector<std::pair<unsigned, unsigned>> cases = {
      {300, 300}, {301, 404}, {302, 404}, {303, 404}, {304, 304},
      {305, 305}, {306, 306}, {307, 404}, {308, 404}, {399, 399},
  };
  // A pair of equal numbers means that the status itself was the final answer; 404 means that its
  // location was followed.
  for (const auto& [status, judged] : cases) {
    // Both methods are tried because they end differently: a GET without a body sink is stopped at
    // its final head, whereas a HEAD has no body to stop.
    for (const HttpMethod method : {HttpMethod::head, HttpMethod::get}) {
      const std::string url = server->url("/moved/" + std::to_string(status));
      EXPECT_EQ(outcome(*client, method, url), std::to_string(judged)) << url;
    }
  }
}

TEST_F(ScriptedServerTest, NamesTheCauseOfAFailure) {
  const auto client = build(1);
  ASSERT_TRUE(client);
  const std::string refused = "http://127.0.0.1:" + port_of(testing::free_port()) + "/";
  struct Case {
    std::string url;
    std::string cause;  // a regular expression
  };
  // The last two causes come from checks made before curl is asked, yet carry curl's text for the
  // matching code. The figures in curl's own messages vary from run to run, hence the patterns.
  const std::vector<Case> cases = {
      {server->url("/status/200"), ""},
      {refused,
       "Failed to connect to 127.0.0.1 port [0-9]+ after [0-9]+ ms: "
       "Couldn't connect to server"},
      {"http://siteward-test.invalid/", "Could not resolve host: siteward-test.invalid"},
      {server->url("/slow/3"),
       "Operation timed out after [0-9]+ milliseconds with 0 bytes received"},
      {server->url("/redirect/6"), "Maximum \\(5\\) redirects followed"},
      {"no-scheme", "URL using bad/illegal format or missing URL"},
      {"ftp://127.0.0.1/x", "Unsupported protocol"},
  };
  for (const auto& c : cases) {
    // MatchesRegex must match the whole string, so the empty pattern of the first case demands an
    // empty cause.
    EXPECT_THAT(send(*client, HttpMethod::head, c.url).cause, ::testing::MatchesRegex(c.cause))
        << c.url;
  }
}

TEST_F(ScriptedServerTest, ReadsAResponseHeadLongerThanOneRead) {
  // The client's receive buffer is 1024 bytes, so 20000 bytes of padding fill it more than 19
  // times. Even 60000 stay below the 100 KiB at which a head is refused.
  const auto client = build(3);
  ASSERT_TRUE(client);
  struct Case {
    HttpMethod method;
    std::string path;
    std::string expected;
  };
  // A redirect's Location comes after the padding, so it is read only if
  // the whole head is.
  const std::vector<Case> cases = {
      {HttpMethod::head, "/padded/20000/204", "204"},
      {HttpMethod::get, "/padded/20000/503", "503"},
      {HttpMethod::head, "/padded/60000/302", "200"},
      {HttpMethod::get, "/padded/60000/307", "200"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(*client, c.method, server->url(c.path)), c.expected) << c.path;
  }
}

// With no descriptor left for a socket the request fails, and says that the
// failure is this machine's, not the server's.
TEST_F(ScriptedServerTest, NoDescriptorLeftIsALocalFailure) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers probe memory through a pipe of their own; with no
  // descriptor left they report errors that are not there.
  GTEST_SKIP() << "needs descriptors the sanitizers take";
#endif
  const auto client = build();
  ASSERT_TRUE(client);
  // Shows that client and server work while descriptors are still free, so the failure below can
  // be put down to the lowered limit.
  ASSERT_TRUE(send(*client, HttpMethod::head, server->url("/status/200")).status);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The limit caps descriptor numbers: below the lowest free one, no new
  // descriptor can be had.
  const int lowest_free = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none_left = before;
  // For example, with 0 to 8 in use open returns 9, and a limit of 9 allows numbers up to 8, all
  // taken. Just the soft limit changes, so it can be raised again afterwards.
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
  // A different host and port from the first request, so the idle connection to the scripted
  // server cannot be reused and a new socket is needed.
  const HttpReply reply = send(*client, HttpMethod::head, "http://localhost:1/");
  // Restored before anything is checked: an ASSERT that returned early in between would leave the
  // rest of the process without descriptors.
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_FALSE(reply.status);
  EXPECT_FALSE(reply.local_failure.empty()) << reply.error << ": " << reply.cause;

  // The same URL on the same reused handle, now with descriptors to spare. It also shows that the
  // socket error noted for the previous request does not stick to the handle.
  const HttpReply refused = send(*client, HttpMethod::head, "http://localhost:1/");
  EXPECT_FALSE(refused.status);
  EXPECT_EQ(refused.local_failure, "") << "a refused connection is the server's failure";
}

// curl gives up on a 200 KiB header line with its out-of-memory code; the
// failure is the server's all the same.
TEST_F(ScriptedServerTest, AHeadOverCurlsLimitIsTheServersFailure) {
  const auto client = build(3);
  ASSERT_TRUE(client);
  for (const HttpMethod method : {HttpMethod::head, HttpMethod::get}) {
    const std::string url = server->url("/padded/204800/200");
    const HttpReply reply = send(*client, method, url);
    EXPECT_FALSE(reply.status);
    // The reason stands in the error text as well as in the cause, unlike other failures, whose
    // error text names just the step and the URL.
    EXPECT_EQ(reply.error, "error reading the answer for url (" + url +
                               "): the answer's header is larger than 100 KiB");
    EXPECT_EQ(reply.cause, "the answer's header is larger than 100 KiB");
    EXPECT_EQ(reply.local_failure, "");
  }
}

TEST_F(ScriptedServerTest, AZeroTimeLimitFailsWithoutAnyRequest) {
  const auto client = build(0);
  ASSERT_TRUE(client);
  const std::string url = server->url("/status/200/zero");
  EXPECT_EQ(outcome(*client, HttpMethod::head, url), "error sending request for url (" + url + ")");
  EXPECT_EQ(outcome(*client, HttpMethod::get, url), "error sending request for url (" + url + ")");
  // The URL is checked before the time limit, so a malformed one is reported as such even when the
  // limit is zero.
  EXPECT_EQ(outcome(*client, HttpMethod::get, "no-scheme"), "builder error");
  // The zero limit is handled before a connection is attempted, so the server has seen neither
  // method on this path.
  EXPECT_EQ(server->hits("/status/200/zero"), "HEAD 0 GET 0");
}

TEST_F(ScriptedServerTest, StopsAtTheHeadOfAStreamedBody) {
  // With no body sink the transfer is cut off once the final head is in. The reply is built from
  // that head's status before curl's result code is looked at, so the deliberate stop does not
  // count as a failure.
  const auto client = build(3);
  ASSERT_TRUE(client);
  // The body takes a minute to arrive; reading it would run out of time.
  EXPECT_EQ(outcome(*client, HttpMethod::get, server->url("/stream")), "200");
}

// A receiver's answer has a body ("ok", an error page, or one that never
// ends), which a POST reads and drops.
TEST_F(ScriptedServerTest, APostDropsTheBodyOfItsAnswer) {
  // At 10 kB a second the 16 KiB bound is passed after about two seconds, well inside this limit,
  // while the full minute of the stream would overrun it.
  const auto client = build(30);
  ASSERT_TRUE(client);
  struct Case {
    std::string path;
    std::string expected;
  };
  // /stream sends 10 kB a second for a minute: only the bound on what is
  // dropped ends it within the time limit.
  const std::vector<Case> cases = {
      {"/status/200", "200"},
      {"/status/503", "503"},
      {"/filler/2048", "200"},
      {"/stream", "200"},
  };
  const HttpPost post{"text/plain", {}, "alert"};
  const SecretUrl hidden{"[redacted]", {}};
  for (const auto& c : cases) {
    // The URL is a temporary that the coroutine sees through a string_view. It lives until the end
    // of this full expression, so the coroutine has to be run here and not stored for later.
    const HttpReply reply =
        testing::run_coroutine(io, client->post(server->url(c.path), post, hidden));
    EXPECT_EQ(reply.status ? std::to_string(*reply.status) : reply.error + ": " + reply.cause,
              c.expected)
        << c.path;
  }
}

TEST_F(ScriptedServerTest, TakesTheUpperCaseHttpProxyVariable) {
  // The lower-case variable has to be absent, since the upper-case one is adopted just when it is.
  // The two no_proxy forms are removed as well, because they could exempt the host from the proxy.
  const ScopedEnv lower("http_proxy", std::nullopt);
  const ScopedEnv upper("HTTP_PROXY", server->url(""));
  const ScopedEnv no_lower("no_proxy", std::nullopt);
  const ScopedEnv no_upper("NO_PROXY", std::nullopt);
  const auto client = build();
  ASSERT_TRUE(client);
  // The name cannot be resolved: only the proxy can answer for it.
  EXPECT_EQ(outcome(*client, HttpMethod::head, "http://proxied.invalid/status/204/proxied"), "204");
  // Exactly one HEAD arrived at the scripted server, although the URL named another host.
  EXPECT_EQ(server->hits("/status/204/proxied"), "HEAD 1 GET 0");
}

class TlsTest : public HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    trusted = testing::make_test_certificate(dir->path(), "trusted");
    untrusted = testing::make_test_certificate(dir->path(), "untrusted");
    // A sound chain to the trusted CA, for another name: only the host-name
    // check can refuse it.
    misnamed =
        testing::make_certificate_signed_by(trusted, dir->path(), "misnamed", "DNS:elsewhere.test");
    // The order fixes the numbers that url() takes: 0 is trusted, 1 untrusted and 2 misnamed.
    nginx = new testing::Nginx({trusted, untrusted, misnamed});
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that holds its certificate files.
    delete nginx;
    delete dir;
  }

  static std::string url(std::size_t server, std::string_view host = "127.0.0.1") {
    return "https://" + std::string(host) + ":" + port_of(nginx->tls_port(server)) + "/";
  }

  static TempDir* dir;
  static testing::TestCertificate trusted;
  static testing::TestCertificate untrusted;
  static testing::TestCertificate misnamed;
  static testing::Nginx* nginx;
};

TempDir* TlsTest::dir = nullptr;
testing::TestCertificate TlsTest::trusted;
testing::TestCertificate TlsTest::untrusted;
testing::TestCertificate TlsTest::misnamed;
testing::Nginx* TlsTest::nginx = nullptr;

TEST_F(TlsTest, TrustsTheExtraCaAndNothingElse) {
  const ScopedEnv env("SITEWARD_EXTRA_CA_CERTS", trusted.ca.string());
  const auto client = build();
  ASSERT_TRUE(client);
  struct Case {
    std::string url;
    std::string expected;
  };
  // Server 1 has a certificate from a CA the client was not given. Server 2 has one from the
  // trusted CA but for elsewhere.test, so it is refused under the address and under localhost
  // alike.
  const std::vector<Case> cases = {
      {url(0), "200"},
      {url(0, "localhost"), "200"},
      {url(1), "error sending request for url (" + url(1) + ")"},
      {url(2), "error sending request for url (" + url(2) + ")"},
      {url(2, "localhost"), "error sending request for url (" + url(2, "localhost") + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(*client, HttpMethod::head, c.url), c.expected) << c.url;
  }
  // Only the two requests that got through reach nginx's log.
  const auto log = nginx->access_log(2);
  ASSERT_FALSE(log.empty());
  // The http/1.1 after the status is the protocol agreed through ALPN, which shows that the client
  // offered it.
  EXPECT_NE(log.back().find(" HEAD / HTTP/1.1 200 http/1.1 "), std::string::npos) << log.back();
}

TEST_F(TlsTest, NeverConsultsTheSystemStore) {
  const ScopedEnv no_extra("SITEWARD_EXTRA_CA_CERTS", std::nullopt);
  // OpenSSL's own default locations, were they used, would trust the CA.
  const ScopedEnv file("SSL_CERT_FILE", trusted.ca.string());
  const ScopedEnv folder("SSL_CERT_DIR", dir->path().string());
  const auto client = build();
  ASSERT_TRUE(client);
  // The same server answers 200 when its CA is given through SITEWARD_EXTRA_CA_CERTS, so the
  // refusal here comes from trust alone.
  EXPECT_EQ(outcome(*client, HttpMethod::head, url(0)),
            "error sending request for url (" + url(0) + ")");
}

}  // namespace
}  // namespace siteward

namespace siteward {
namespace {

TEST_F(TlsTest, KnowsTheCertificateOfTheFinalHostAlsoOnAReusedConnection) {
  const ScopedEnv env("SITEWARD_EXTRA_CA_CERTS", trusted.ca.string());
  const testing::ScriptedHttpServer plain;
  const auto client = build();
  ASSERT_TRUE(client);
  // Earlier tests of the suite have written to the same log, so this test's lines are found by
  // counting from here.
  const std::size_t logged_before = nginx->access_log(0).size();
  const unsigned port = nginx->tls_port(0);
  const PeerCertificate site{"127.0.0.1", port, expiry_of(trusted.certificate),
                             "CN=siteward test CA trusted"};
  // The same certificate under another name: an entry records the host that was asked for, in
  // lower case even when the URL says LocalHost.
  PeerCertificate by_name = site;
  by_name.host = "localhost";
  struct Case {
    std::string url;
    std::vector<PeerCertificate> expected;
  };
  const std::vector<Case> cases = {
      {url(0), {site}},
      {url(0), {site}},  // the pooled connection again: no handshake
      {url(0, "LocalHost"), {by_name}},
      {plain.url("/redirect-to?" + url(0, "localhost")), {by_name}},
      {url(0) + "to-localhost", {site, by_name}},  // every https hop, in order
      {url(1), {}},
      {plain.url("/status/200"), {}},
      {"https://127.0.0.1:" + port_of(port) + "/missing", {site}},  // a 404 is an answer too
  };
  // The order of the cases matters, as the first two must follow each other for the log check
  // below. A failed request, such as the one to the untrusted server, reports no certificates.
  for (const auto& c : cases) {
    const HttpReply reply = send(*client, HttpMethod::head, c.url);
    EXPECT_EQ(reply.certificates, c.expected) << c.url << " " << reply.error;
  }
  // The first two requests went over one connection (the log line starts
  // with the connection's number).
  const auto log = nginx->access_log(logged_before + 7);
  // Seven new lines are asked for: one each for the first four cases, two for the redirect from
  // the address to localhost, and one for /missing. The other two cases add none. Two lines are
  // enough for the comparison that follows.
  ASSERT_GE(log.size(), logged_before + 2);
  const std::string& first = log[logged_before];
  const std::string& second = log[logged_before + 1];
  EXPECT_EQ(first.substr(0, first.find(' ')), second.substr(0, second.find(' ')));
}

}  // namespace
}  // namespace siteward
