#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>
#include <string_view>

namespace siteward {

// Carries libcurl's verbose output of one easy handle into the logger, under
// the target "curl" at DEBUG: curl's informational text ("* "), and the
// protocol lines sent ("> ") and received ("< "). Body bytes and TLS data are
// never shown, nor any control character. Credentials are hidden: the
// user-info of every URL (also of a proxy variable's value without a
// scheme), an Authorization header's value, and an SMTP "AUTH" exchange, from
// the command until the server's final reply other than a "334" challenge,
// every line in either direction but that reply.
//
// It also notes whether the SMTP server accepted a login, which the mailer
// needs and which only this stream shows.
//
// One object per easy handle; it must outlive the handle's transfers.
class CurlDebugLog {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Lines go to the logger.
  CurlDebugLog();
  // Lines go to `sink`; for tests.
  explicit CurlDebugLog(Sink sink);

  // Turns verbose output on for `easy` if the logger lets "curl" DEBUG
  // lines through; otherwise leaves `easy` as it is.
  void attach(CURL* easy);
  // Turns verbose output on for `easy` whatever the logger's filter says.
  void install(CURL* easy);

  // Takes one piece of curl's debug output.
  void take(curl_infotype type, std::string_view data);

  // Whether the SMTP server accepted a login on the connection in use since
  // its last EHLO (a connection reused later keeps its login). Needs
  // `install`.
  [[nodiscard]] bool logged_in() const { return logged_in_; }

 private:
  void take_text(std::string_view data);
  void take_sent(std::string_view line);
  void take_received(std::string_view line);

  Sink sink_;
  // The unfinished last line of each direction: curl may hand over a line in
  // pieces, and "AU" alone would not show that credentials follow.
  std::string sent_;
  std::string received_;
  bool in_auth_ = false;
  bool logged_in_ = false;
};

}  // namespace siteward
