#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/servers.h"

namespace siteward::testing {

struct SmtpServerOptions {
  // misnamed: a certificate of trusted_ca() for another host name only.
  enum class Tls { trusted, untrusted, misnamed, none };
  Tls tls = Tls::trusted;             // STARTTLS with a certificate of trusted_ca()
  bool implicit_tls = false;          // TLS from the first byte instead of STARTTLS
  std::vector<std::string> refuse{};  // recipients answered with 550
  std::string user{};                 // "name:password": login required
  bool hide_auth = false;             // offer no AUTH at all
  bool close_after_message = false;   // drop the connection after each mail
  bool drop_reused = false;           // drop a reused connection at MAIL FROM, unanswered
  bool only_cram_md5 = false;         // offer CRAM-MD5 as the only login mechanism
  std::string silent_at{};            // "greeting", "mail" or "quit": never answer from there
};

// tests/support/smtp_server.py (Debian's aiosmtpd) on 127.0.0.1, with test
// certificates made for it. It records connections, EHLO, logins, mails,
// QUIT and disconnections, which the test reads back as JSON events.
class SmtpTestServer {
 public:
  explicit SmtpTestServer(const SmtpServerOptions& options = {});

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The CA to trust (SITEWARD_EXTRA_CA_CERTS) for the "trusted" certificate.
  [[nodiscard]] std::string trusted_ca() const { return trusted_.ca.string(); }

  [[nodiscard]] std::vector<nlohmann::json> events() const;
  [[nodiscard]] std::vector<nlohmann::json> events(std::string_view kind) const;
  // Waits until at least `count` events of `kind` are recorded.
  void wait_for(std::string_view kind, std::size_t count) const;

 private:
  TempDir dir_;
  TestCertificate trusted_;
  TestCertificate rogue_;
  TestCertificate misnamed_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// The raw mail parsed by Python's email package with policy.strict
// (tests/support/inspect_mail.py): {"error": ...} when it finds a defect.
[[nodiscard]] nlohmann::json inspect_mail(std::string_view raw);

// Decodes standard base64 (the server records raw mails so).
[[nodiscard]] std::string decode_base64(std::string_view text);

}  // namespace siteward::testing
