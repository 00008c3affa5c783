#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "mail/address.h"
#include "mail/message.h"
#include "targets/config.h"

namespace siteward {

// The SMTP transport of one check cycle. Every send goes over STARTTLS (a
// server that does not offer it fails the send), verifies the server against
// the program's trust store, and logs in with PLAIN or LOGIN when both a
// user name and a password are set. The connection opened by the first send
// is reused by the later ones; destroying the Mailer ends it with QUIT and
// waits a few seconds at most for the reply.
// How long a send waits for the server: a silent server must not hold a
// cycle forever, and five minutes is far beyond what any working server needs
// for one reply. Tests shorten them to meet a silent server.
struct MailTimeouts {
  std::chrono::seconds connect{60};  // each connection attempt, up to the greeting
  std::chrono::seconds reply{300};   // the reply to each later command
  std::chrono::seconds quit{5};      // the reply to the QUIT that ends the connection
};

class Mailer {
 public:
  Mailer(Mailer&& other) noexcept;
  Mailer& operator=(Mailer&& other) noexcept;
  ~Mailer();

  // Sends `mail` to its envelope recipients. Any refusal by the server (of
  // the sender, of any one recipient, of the data) or any network, TLS or
  // login failure fails the whole send; the error says why. One send at a
  // time: the caller awaits each before starting the next. Once the server
  // could not be reached or did not answer in time, later sends fail at
  // once with that reason, so that a dead server costs one time limit, not
  // one per mail.
  asio::awaitable<Result<void>> send(const OutgoingMail& mail);

 private:
  struct Impl;
  explicit Mailer(std::unique_ptr<Impl> impl);
  friend Result<Mailer> build_mailer(const SmtpConfig& config, asio::io_context& io,
                                     const MailTimeouts& timeouts);
  std::unique_ptr<Impl> impl_;
};

// Prepares the transport; no network work is done until the first send. Fails
// with "invalid SMTP server name {}" when the TLS settings cannot be prepared
// (the trust store cannot be read). Sends run on `io`, which must outlive the
// Mailer.
[[nodiscard]] Result<Mailer> build_mailer(const SmtpConfig& config, asio::io_context& io,
                                          const MailTimeouts& timeouts = {});

}  // namespace siteward
