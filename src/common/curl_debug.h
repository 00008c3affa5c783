#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>
#include <string_view>

namespace siteward {

// Carries libcurl's verbose output of one easy handle into the logger, under
// the target "curl" at DEBUG: curl's informational text ("* "), and the
// protocol lines sent ("> ") and received ("< "). Body bytes and TLS data are
// never shown. Credentials are hidden: an Authorization header's value, and
// an SMTP "AUTH" command with every line sent after it until the server gives
// a reply other than a "334" challenge.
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

 private:
  void take_line(curl_infotype type, std::string_view line);
  void take_sent(std::string_view line);
  void take_received(std::string_view line);

  Sink sink_;
  bool in_auth_ = false;
};

}  // namespace siteward
