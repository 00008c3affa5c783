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

std::vector<std::string> shown(const std::vector<Piece>& pieces) {
  std::vector<std::string> lines;
  CurlDebugLog log([&lines](std::string_view line) { lines.emplace_back(line); });
  for (const auto& piece : pieces) {
    log.take(piece.type, piece.data);
  }
  return lines;
}

TEST(CurlDebugLog, ShowsTextAndProtocolLinesButNoData) {
  const auto lines = shown({
      {CURLINFO_TEXT, "Trying 127.0.0.1:80...\n"},
      {CURLINFO_HEADER_OUT, "HEAD / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n"},
      {CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n"},
      {CURLINFO_DATA_IN, "body bytes"},
      {CURLINFO_DATA_OUT, "upload bytes"},
      {CURLINFO_SSL_DATA_IN, "\x16\x03\x01"},
      {CURLINFO_SSL_DATA_OUT, "\x16\x03\x01"},
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"* Trying 127.0.0.1:80...", "> HEAD / HTTP/1.1",
                                             "> Host: a", "> Accept: */*", "< HTTP/1.1 200 OK"}));
}

TEST(CurlDebugLog, HidesAnSmtpLoginUntilTheServerSettlesIt) {
  const auto lines = shown({
      {CURLINFO_HEADER_OUT, "EHLO host\r\n"},
      {CURLINFO_HEADER_IN, "250 AUTH PLAIN LOGIN\r\n"},
      {CURLINFO_HEADER_OUT, "AUTH LOGIN\r\n"},
      {CURLINFO_HEADER_IN, "334 VXNlcm5hbWU6\r\n"},
      {CURLINFO_HEADER_OUT, "dXNlcg==\r\n"},
      {CURLINFO_HEADER_IN, "334 UGFzc3dvcmQ6\r\n"},
      {CURLINFO_HEADER_OUT, "c2VjcmV0\r\n"},
      {CURLINFO_HEADER_IN, "235 2.7.0 Authentication successful\r\n"},
      {CURLINFO_HEADER_OUT, "MAIL FROM:<a@b>\r\n"},
      {CURLINFO_HEADER_OUT, "auth plain AHVzZXIAc2VjcmV0\r\n"},
      {CURLINFO_HEADER_IN, "535 5.7.8 rejected\r\n"},
      {CURLINFO_HEADER_OUT, "QUIT\r\n"},
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "> EHLO host", "< 250 AUTH PLAIN LOGIN", "> AUTH [redacted]",
                       "< 334 VXNlcm5hbWU6", "> [redacted]", "< 334 UGFzc3dvcmQ6", "> [redacted]",
                       "< 235 2.7.0 Authentication successful", "> MAIL FROM:<a@b>",
                       "> AUTH [redacted]", "< 535 5.7.8 rejected", "> QUIT"}));
}

TEST(CurlDebugLog, HidesAuthorizationHeadersAndControlCharacters) {
  const auto lines = shown({
      {CURLINFO_HEADER_OUT,
       "GET / HTTP/1.1\r\nauthorization: Basic dXNlcjpzZWNyZXQ=\r\n"
       "Proxy-Authorization: Basic cDpx\r\nAuthenticate-Me: yes\r\n\r\n"},
      {CURLINFO_HEADER_IN, "X-Evil: \x1b[31mred\r\n"},
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"> GET / HTTP/1.1", "> Authorization: [redacted]",
                                             "> Proxy-Authorization: [redacted]",
                                             "> Authenticate-Me: yes", "< X-Evil: ?[31mred"}));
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
