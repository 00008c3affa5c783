/*
 * Runs a Python SMTP server as a child process and reads back what it recorded. The constructor
 * makes the certificates, turns the options into a command line, starts the child and takes its
 * port from the first line it prints. After that, results come through events.jsonl in the
 * temporary directory, which events() parses afresh on each call and wait_for() polls. Two free
 * helpers deal with mail text: a Python script parses it, and a small decoder undoes base64.
 */
#include "support/smtp_test_server.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace siteward::testing {
namespace {

const std::string kSupport = std::string(SITEWARD_SOURCE_DIR) + "/tests/support/";

// `certificate`: the one served, none without TLS.
std::vector<std::string> server_command(const SmtpServerOptions& options,
                                        const std::filesystem::path& record,
                                        const TestCertificate* certificate) {
  std::vector<std::string> argv = {"/usr/bin/python3", kSupport + "smtp_server.py", "--record",
                                   record.string()};
  if (certificate != nullptr) {
    argv.insert(argv.end(),
                {"--cert", certificate->certificate.string(), "--key", certificate->key.string()});
  }
  if (options.implicit_tls) {
    argv.emplace_back("--implicit-tls");
  }
  for (const std::string& address : options.refuse) {
    argv.insert(argv.end(), {"--refuse", address});
  }
  if (!options.user.empty()) {
    argv.insert(argv.end(), {"--user", options.user});
  }
  if (options.hide_auth) {
    argv.emplace_back("--hide-auth");
  }
  if (options.close_after_message) {
    argv.emplace_back("--close-after-message");
  }
  if (options.drop_reused) {
    argv.emplace_back("--drop-reused");
  }
  if (options.only_cram_md5) {
    argv.emplace_back("--only-cram-md5");
  }
  if (!options.silent_at.empty()) {
    argv.insert(argv.end(), {"--silent-at", options.silent_at});
  }
  return argv;
}

}  // namespace

SmtpTestServer::SmtpTestServer(const SmtpServerOptions& options)
    : trusted_(make_test_certificate(dir_.path(), "smtp")),
      rogue_(make_test_certificate(dir_.path(), "rogue")) {
  // Created before the child starts, so events() finds a file with no lines even when nothing has
  // been recorded yet.
  write_file(dir_.path() / "events.jsonl", "");
  // Stays null for Tls::none, which makes server_command leave out --cert and --key.
  const TestCertificate* served = nullptr;
  switch (options.tls) {
    case SmtpServerOptions::Tls::trusted:
      served = &trusted_;
      break;
    case SmtpServerOptions::Tls::untrusted:
      served = &rogue_;
      break;
    case SmtpServerOptions::Tls::misnamed:
      // Signed by the CA of trusted_, so the chain verifies and only the name is wrong.
      misnamed_ =
          make_certificate_signed_by(trusted_, dir_.path(), "misnamed", "DNS:elsewhere.test");
      served = &misnamed_;
      break;
    case SmtpServerOptions::Tls::none:
      break;
  }
  process_ =
      std::make_unique<ChildProcess>(server_command(options, dir_.path() / "events.jsonl", served));
  // Blocks until the child prints its port; an empty line means its output ended first.
  const std::string line = process_->read_line();
  if (line.empty()) {
    throw std::runtime_error("the SMTP test server did not start");
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

std::vector<nlohmann::json> SmtpTestServer::events() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_file(dir_.path() / "events.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> SmtpTestServer::events(std::string_view kind) const {
  std::vector<nlohmann::json> out;
  for (auto& event : events()) {
    if (event["event"] == kind) {
      // The list is a temporary of this loop, so its elements can be moved out.
      out.push_back(std::move(event));
    }
  }
  return out;
}

// Events the client cannot wait for (the server's side of a close) arrive a
// moment later; this polls for them, bounded, and never sleeps otherwise.
void SmtpTestServer::wait_for(std::string_view kind, std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each round parses the whole record again; a count of 0 returns at once.
  while (events(kind).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("no " + std::string(kind) + " event from the SMTP test server");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

nlohmann::json inspect_mail(std::string_view raw) {
  // Declared before the child, so it is destroyed after it and the mail file outlives the parser.
  const TempDir dir;
  write_file(dir.path() / "mail.eml", raw);
  ChildProcess python(
      {"/usr/bin/python3", kSupport + "inspect_mail.py", (dir.path() / "mail.eml").string()});
  return nlohmann::json::parse(python.read_line());
}

std::string decode_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Holds the bits read so far, of which the low `count` are not yet written. "TWE=" gives 19, 22
  // and 4: after 22 there are 12 bits, so 1238 >> 4 = 77 is 'M' and 4 remain; after 4 there are
  // 10, giving 'a', and the last 2 are dropped.
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) {
      // Padding and line breaks are outside the alphabet and skipped here.
      continue;
    }
    bits = (bits << 6U) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> static_cast<unsigned>(count)) & 0xFFU);
    }
  }
  return out;
}

}  // namespace siteward::testing
