#include "common/curl_debug.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/curl_driver.h"
#include "support/run_coroutine.h"
#include "support/servers.h"

namespace siteward {
namespace {

struct Piece {
  curl_infotype type;
  std::string data;
};

struct Case {
  std::string name;
  std::vector<Piece> pieces;
  std::vector<std::string> lines;
  bool logged_in = false;
};

// An SMTP login that the server accepts.
const std::vector<Piece> kLogin = {
    {CURLINFO_HEADER_OUT, "EHLO host\r\n"},
    {CURLINFO_HEADER_IN, "250-mail.test\r\n"},
    {CURLINFO_HEADER_IN, "250 AUTH LOGIN PLAIN\r\n"},
    {CURLINFO_HEADER_OUT, "AUTH LOGIN dXNlcg==\r\n"},
    {CURLINFO_HEADER_IN, "334 UGFzc3dvcmQ6\r\n"},
    {CURLINFO_HEADER_OUT, "czNjcmV0\r\n"},
    {CURLINFO_HEADER_IN, "235 2.7.0 Authentication successful\r\n"},
};
const std::vector<std::string> kLoginLines = {"> EHLO host",
                                              "< 250-mail.test",
                                              "< 250 AUTH LOGIN PLAIN",
                                              "> AUTH [redacted]",
                                              "< [redacted]",
                                              "> [redacted]",
                                              "< 235 2.7.0 Authentication successful"};

template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CurlDebugLog, ShowsProtocolLinesWithoutSecrets) {
  const std::vector<Case> cases = {
      {"text and protocol lines, no data",
       {{CURLINFO_TEXT, "Trying 127.0.0.1:80...\n"},
        {CURLINFO_HEADER_OUT, "HEAD / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n"},
        {CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n"},
        {CURLINFO_DATA_IN, "body bytes"},
        {CURLINFO_DATA_OUT, "upload bytes"},
        {CURLINFO_SSL_DATA_IN, "\x16\x03\x01"},
        {CURLINFO_SSL_DATA_OUT, "\x16\x03\x01"}},
       {"* Trying 127.0.0.1:80...", "> HEAD / HTTP/1.1", "> Host: a", "> Accept: */*",
        "< HTTP/1.1 200 OK"}},
      {"Authorization headers and control characters",
       {{CURLINFO_HEADER_OUT,
         "GET / HTTP/1.1\r\nauthorization: Basic dXNlcjpzZWNyZXQ=\r\n"
         "Proxy-Authorization: Basic cDpx\r\nAuthenticate-Me: yes\r\n\r\n"},
        {CURLINFO_HEADER_IN, "X-Evil: \x1b[31mred\tx\x7f\r\n"}},
       {"> GET / HTTP/1.1", "> Authorization: [redacted]", "> Proxy-Authorization: [redacted]",
        "> Authenticate-Me: yes", "< X-Evil: ?[31mred?x?"}},
      {"the user curl logs in as",
       {{CURLINFO_TEXT, "Server auth using Basic with user 'bot'\n"},
        {CURLINFO_TEXT, "Proxy auth using Basic with user 'p'roxy'\n"},
        {CURLINFO_TEXT, "Server auth using Digest with user 'cut\n"}},
       {"* Server auth using Basic with user '[redacted]'",
        "* Proxy auth using Basic with user '[redacted]'",
        "* Server auth using Digest with user '[redacted]"}},
      {"an Authorization header in two pieces",
       {{CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nAuthoriz"},
        {CURLINFO_HEADER_OUT, "ation: Basic dXNlcjpzZWNyZXQ=\r\n\r\n"}},
       {"> GET / HTTP/1.1", "> Authorization: [redacted]"}},
      {"a login, then message data and TLS bytes",
       kLogin + std::vector<Piece>{{CURLINFO_HEADER_OUT, "MAIL FROM:<a@example.com>\r\n"},
                                   {CURLINFO_DATA_OUT, "secret body"},
                                   {CURLINFO_SSL_DATA_OUT, "tls bytes"}},
       kLoginLines + std::vector<std::string>{"> MAIL FROM:<a@example.com>"}, true},
      {"EHLO forgets the login",
       kLogin + std::vector<Piece>{{CURLINFO_HEADER_OUT, "EHLO host\r\n"}},
       kLoginLines + std::vector<std::string>{"> EHLO host"}},
      {"HELO forgets the login",
       kLogin + std::vector<Piece>{{CURLINFO_HEADER_OUT, "helo host\r\n"}},
       kLoginLines + std::vector<std::string>{"> helo host"}},
      {"LOGIN step by step, then a refused AUTH in lower case",
       {{CURLINFO_HEADER_OUT, "AUTH LOGIN\r\n"},
        {CURLINFO_HEADER_IN, "334 VXNlcm5hbWU6\r\n"},
        {CURLINFO_HEADER_OUT, "dXNlcg==\r\n"},
        {CURLINFO_HEADER_IN, "334 UGFzc3dvcmQ6\r\n"},
        {CURLINFO_HEADER_OUT, "c2VjcmV0\r\n"},
        {CURLINFO_HEADER_IN, "235 2.7.0 Authentication successful\r\n"},
        {CURLINFO_HEADER_OUT, "MAIL FROM:<a@b>\r\n"},
        {CURLINFO_HEADER_OUT, "auth plain AHVzZXIAc2VjcmV0\r\n"},
        {CURLINFO_HEADER_IN, "535 5.7.8 rejected\r\n"},
        {CURLINFO_HEADER_OUT, "QUIT\r\n"}},
       {"> AUTH [redacted]", "< [redacted]", "> [redacted]", "< [redacted]", "> [redacted]",
        "< 235 2.7.0 Authentication successful", "> MAIL FROM:<a@b>", "> AUTH [redacted]",
        "< 535 5.7.8 rejected", "> QUIT"}},
      {"an AUTH command in two pieces, a refused login, an escape",
       {{CURLINFO_HEADER_OUT, "AU"},
        {CURLINFO_HEADER_OUT, "TH PLAIN AGFsZXJ0cwBzM2NyZXQ=\r\n"},
        {CURLINFO_HEADER_IN, "535 5.7.8 Authentication credentials invalid\r\n"},
        {CURLINFO_HEADER_IN, "250 bad\x1b[31m\r\n"}},
       {"> AUTH [redacted]", "< 535 5.7.8 Authentication credentials invalid", "< 250 bad?[31m"}},
      {"curl's text and a reply's leading lines within the exchange",
       {{CURLINFO_HEADER_OUT, "AUTH PLAIN AGFsZXJ0cwBzM2NyZXQ=\r\n"},
        {CURLINFO_TEXT, "note AGFsZXJ0cwBzM2NyZXQ=\n"},
        {CURLINFO_HEADER_IN, "235-AGFsZXJ0cwBzM2NyZXQ=\r\n235 2.7.0 OK\r\n"},
        {CURLINFO_TEXT, "after\n"}},
       {"> AUTH [redacted]", "* [redacted]", "< [redacted]", "< 235 2.7.0 OK", "* after"},
       true},
      {"the user-info of every URL",
       {{CURLINFO_TEXT,
         "Uses proxy env variable http_proxy == 'http://user:pa55@127.0.0.1:3128'\n"
         "Uses proxy env variable https_proxy == 'user:pa55@127.0.0.1:3129'\n"
         "Issue another request to this URL: 'http://alice:pa55@127.0.0.1/next'\n"},
        {CURLINFO_HEADER_OUT, "GET http://alice:pa55@127.0.0.1/ HTTP/1.1\r\n\r\n"},
        {CURLINFO_HEADER_IN, "Location: https://bob:pa55@example.com/\r\n"}},
       {"* Uses proxy env variable http_proxy == 'http://[redacted]@127.0.0.1:3128'",
        "* Uses proxy env variable https_proxy == '[redacted]@127.0.0.1:3129'",
        "* Issue another request to this URL: 'http://[redacted]@127.0.0.1/next'",
        "> GET http://[redacted]@127.0.0.1/ HTTP/1.1",
        "< Location: https://[redacted]@example.com/"}},
      {"an unfinished line is dropped once the server speaks",
       {{CURLINFO_HEADER_OUT, "AUTH LOGIN\r\n"},
        {CURLINFO_HEADER_IN, "334 VXNlcm5hbWU6\r\n"},
        {CURLINFO_HEADER_OUT, "dXNl"},
        {CURLINFO_HEADER_IN, "220 new connection\r\n"},
        {CURLINFO_HEADER_OUT, "EHLO host\r\n"}},
       {"> AUTH [redacted]", "< [redacted]", "< 220 new connection", "> EHLO host"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    CurlDebugLog log([&lines](std::string_view line) { lines.emplace_back(line); });
    for (const Piece& piece : c.pieces) {
      log.take(piece.type, piece.data);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(log.logged_in(), c.logged_in);
  }
}

// What the mailer reads from the exchange for its error texts.
TEST(CurlDebugLog, HidesTheSecretsItIsGiven) {
  std::vector<std::string> lines;
  CurlDebugLog debug([&lines](std::string_view line) { lines.emplace_back(line); });
  debug.hide({"/hooks/T1/tok?key=abc", "/hooks/T1/tok", "key=abc"});
  debug.take(CURLINFO_TEXT, "Connected to h (127.0.0.1) port 80\n");
  debug.take(CURLINFO_HEADER_OUT, "POST /hooks/T1/tok?key=abc HTTP/1.1\r\nHost: h\r\n\r\n");
  debug.take(CURLINFO_HEADER_IN, "HTTP/1.1 301 Moved\r\nLocation: /hooks/T1/tok\r\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"* Connected to h (127.0.0.1) port 80",
                                             "> POST [redacted] HTTP/1.1", "> Host: h",
                                             "< HTTP/1.1 301 Moved", "< Location: [redacted]"}));
}

TEST(CurlDebugLog, NotesOffersAndRefusals) {
  struct Observed {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<std::string> offered;
    std::string refusal;
    std::string recipient;
    bool login_attempted;
  };
  const std::vector<Observed> cases = {
      {"offers of the last EHLO, refusal of a recipient before QUIT",
       {{CURLINFO_HEADER_OUT, "EHLO host\r\n"},
        {CURLINFO_HEADER_IN, "250-mail.test\r\n250-AUTH CRAM-MD5\r\n250 OK\r\n"},
        {CURLINFO_HEADER_OUT, "EHLO host\r\n"},
        {CURLINFO_HEADER_IN, "250-mail.test\r\n250-AUTH=PLAIN  LOGIN\r\n250 OK\r\n"},
        {CURLINFO_HEADER_OUT, "MAIL FROM:<a@example.com>\r\n"},
        {CURLINFO_HEADER_IN, "250 OK\r\n"},
        {CURLINFO_HEADER_OUT, "RCPT TO:<b@example.com>\r\n"},
        {CURLINFO_HEADER_IN, "550-5.1.1 no\r\n550 5.1.1 no such\x1b user\r\n"},
        {CURLINFO_HEADER_OUT, "QUIT\r\n"},
        {CURLINFO_HEADER_IN, "221 Bye\r\n"}},
       {"PLAIN", "LOGIN"},
       "550 5.1.1 no such? user",
       "b@example.com",
       false},
      {"no AUTH at all; a refusal of another command",
       {{CURLINFO_HEADER_OUT, "EHLO host\r\n"},
        {CURLINFO_HEADER_IN, "250-mail.test\r\n250 AUTHX\r\n"},
        {CURLINFO_HEADER_OUT, "RCPT TO:<b@example.com>\r\n"},
        {CURLINFO_HEADER_IN, "250 OK\r\n"},
        {CURLINFO_HEADER_OUT, "DATA\r\n"},
        {CURLINFO_HEADER_IN, "554 5.6.0 rejected\r\n"}},
       {},
       "554 5.6.0 rejected",
       "",
       false},
      {"a refused login",
       {{CURLINFO_HEADER_OUT, "AUTH PLAIN AGFsZXJ0cwBzM2NyZXQ=\r\n"},
        {CURLINFO_HEADER_IN, "535 5.7.8 Authentication credentials invalid\r\n"}},
       {},
       "535 5.7.8 Authentication credentials invalid",
       "",
       true},
  };
  for (const Observed& c : cases) {
    SCOPED_TRACE(c.name);
    CurlDebugLog log([](std::string_view /*line*/) {});
    log.begin_transfer();
    for (const Piece& piece : c.pieces) {
      log.take(piece.type, piece.data);
    }
    EXPECT_EQ(log.offered_logins(), c.offered);
    EXPECT_EQ(log.last_refusal(), c.refusal);
    EXPECT_EQ(log.refused_recipient(), c.recipient);
    EXPECT_EQ(log.login_attempted(), c.login_attempted);
    log.begin_transfer();
    EXPECT_EQ(log.last_refusal(), "");
    EXPECT_FALSE(log.login_attempted());
  }
}

TEST(CurlDebugLog, ReceivesCurlsOwnOutput) {
  const testing::ScriptedHttpServer server;
  asio::io_context io;
  CurlDriver driver(io);
  std::vector<std::string> lines;
  CurlDebugLog log([&lines](std::string_view line) { lines.emplace_back(line); });
  const CurlEasy easy(curl_easy_init());
  const std::string url = server.url("/status/204");
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  log.install(easy.get());
  ASSERT_EQ(testing::run_coroutine(io, driver.perform(easy.get())), CURLE_OK);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "> GET /status/204 HTTP/1.1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "< HTTP/1.1 204 No Content"), lines.end());
}

}  // namespace
}  // namespace siteward
