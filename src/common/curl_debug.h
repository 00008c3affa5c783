#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace siteward {

// Carries libcurl's verbose output of one easy handle into the logger, under
// the target "curl" at DEBUG: curl's informational text ("* "), and the
// protocol lines sent ("> ") and received ("< "). Body bytes and TLS data are
// never shown, nor any control character. Credentials are hidden: the
// user-info of every URL (also of a proxy variable's value without a
// scheme), the user curl names when it logs in, an Authorization header's
// value, and an SMTP "AUTH" exchange, from
// the command until the server's final reply other than a "334" challenge,
// every line in either direction but that reply.
//
// It also notes what the mailer needs to know of an SMTP exchange and only
// this stream shows: whether the server accepted a login, which login
// mechanisms it offered, and what it last answered.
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

  // Hides each of `secrets` (parts of a webhook URL) wherever a line would
  // show it, besides what is always hidden.
  void hide(std::vector<std::string> secrets) { secrets_ = std::move(secrets); }

  // Takes one piece of curl's debug output.
  void take(curl_infotype type, std::string_view data);

  // Whether the SMTP server accepted a login on the connection in use since
  // its last EHLO (a connection reused later keeps its login). Needs
  // `install`.
  [[nodiscard]] bool logged_in() const { return logged_in_; }

  // The login mechanisms of the AUTH line of the server's last EHLO reply,
  // as the server wrote them; empty when it offered none.
  [[nodiscard]] const std::vector<std::string>& offered_logins() const { return offered_logins_; }

  // Starts a new transfer: forgets the refusals of the last.
  void begin_transfer();
  // The last reply line since `begin_transfer` that refused a command (4xx
  // or 5xx), control characters replaced; empty when there was none.
  [[nodiscard]] const std::string& last_refusal() const { return last_refusal_; }
  // The address of the RCPT command that the last refusal answered; empty
  // when it answered another command.
  [[nodiscard]] const std::string& refused_recipient() const { return refused_recipient_; }
  // Whether an AUTH command was sent since `begin_transfer`.
  [[nodiscard]] bool login_attempted() const { return login_attempted_; }
  // Whether the server has said anything since `begin_transfer`.
  [[nodiscard]] bool heard_from_server() const { return heard_from_server_; }

 private:
  void note_sent(std::string_view line);
  void note_offer(std::string_view line);

  void take_text(std::string_view data);
  void take_sent(std::string_view line);
  void take_received(std::string_view line);
  [[nodiscard]] std::string shown(std::string_view line) const;

  Sink sink_;
  std::vector<std::string> secrets_;
  // The unfinished last line of each direction: curl may hand over a line in
  // pieces, and "AU" alone would not show that credentials follow.
  std::string sent_;
  std::string received_;
  bool in_auth_ = false;
  bool logged_in_ = false;
  bool heard_from_server_ = false;
  std::vector<std::string> offered_logins_;
  std::string last_recipient_;  // of the last command, when it was RCPT
  std::string last_refusal_;
  std::string refused_recipient_;
  bool login_attempted_ = false;
};

}  // namespace siteward
