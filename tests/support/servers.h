#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace siteward::testing {

void write_file(const std::filesystem::path& path, std::string_view text);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// A child process with a pipe on its standard input and output. Closing the
// input asks it to end; the destructor also terminates it and reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of the child's output, without its line feed; empty at its end.
  [[nodiscard]] std::string read_line();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
[[nodiscard]] std::uint16_t free_port();

// Waits until something accepts connections on 127.0.0.1:`port`.
void wait_for_port(std::uint16_t port);

// tests/support/scripted_http_server.py, on a port of its own choosing.
class ScriptedHttpServer {
 public:
  ScriptedHttpServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const;
  // "HEAD <h> GET <g>": the requests the server saw for `path`.
  [[nodiscard]] std::string hits(std::string_view path) const;
  [[nodiscard]] int connections() const;

 private:
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

// A TLS certificate and key for 127.0.0.1 and localhost, with the PEM file of
// the CA that signed it. Made with the openssl command at test time.
struct TestCertificate {
  std::filesystem::path ca;
  std::filesystem::path ca_key;
  std::filesystem::path certificate;
  std::filesystem::path key;
};
// `alt_names` is the certificate's subjectAltName list.
[[nodiscard]] TestCertificate make_test_certificate(
    const std::filesystem::path& dir, std::string_view name,
    std::string_view alt_names = "IP:127.0.0.1,DNS:localhost");
// A certificate for `alt_names` signed by the CA of `issuer`, so that its
// chain is trusted wherever the issuer's is.
[[nodiscard]] TestCertificate make_certificate_signed_by(const TestCertificate& issuer,
                                                         const std::filesystem::path& dir,
                                                         std::string_view name,
                                                         std::string_view alt_names);

// Debian's nginx serving a small static site in its own folder: plain HTTP on
// `plain_port()`, and HTTPS with each given certificate on `tls_port(i)`.
// The access log names each request's connection serial number first.
class Nginx {
 public:
  explicit Nginx(const std::vector<TestCertificate>& certificates = {});

  [[nodiscard]] std::uint16_t plain_port() const { return plain_port_; }
  [[nodiscard]] std::uint16_t tls_port(std::size_t index) const { return tls_ports_.at(index); }
  // Lines "<connection> <method> <uri> <protocol> <status> <ALPN protocol>
  // "<User-Agent>" "<Accept>"", one per request so far. nginx writes a
  // request's line only after sending its response, so this waits (bounded)
  // until there are at least `expected` lines.
  [[nodiscard]] std::vector<std::string> access_log(std::size_t expected) const;

 private:
  TempDir dir_;
  std::uint16_t plain_port_ = 0;
  std::vector<std::uint16_t> tls_ports_;
  std::unique_ptr<ChildProcess> process_;
};

// Fetches `url` with a plain blocking curl request and returns the body.
[[nodiscard]] std::string fetch_body(const std::string& url);

}  // namespace siteward::testing
