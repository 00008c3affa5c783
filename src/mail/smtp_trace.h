#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>
#include <string_view>

namespace siteward {

// Watches libcurl's debug stream of one SMTP easy handle: it passes the
// protocol lines on to `sink` with every secret removed, and notes whether
// the current connection has logged in.
//
// From an outgoing AUTH command until the server's final reply to it, every
// line in either direction is replaced by "[redacted]": the initial response
// and the LOGIN/PLAIN exchange are the credentials in base64. Message data
// and TLS bytes are never passed on.
class SmtpTrace {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit SmtpTrace(Sink sink) : sink_(std::move(sink)) {}

  // Routes `easy`'s debug output here; the trace must outlive the handle's
  // transfers.
  void attach(CURL* easy);

  // Whether the server accepted a login on the connection in use since its
  // last EHLO (a connection reused later keeps its login).
  [[nodiscard]] bool logged_in() const { return logged_in_; }

  void on_debug(curl_infotype type, std::string_view data);

 private:
  void on_outgoing(std::string_view line);
  void on_incoming(std::string_view line);
  void emit(char direction, std::string_view line);

  Sink sink_;
  std::string pending_in_;
  std::string pending_out_;
  bool in_auth_ = false;
  bool logged_in_ = false;
};

}  // namespace siteward
