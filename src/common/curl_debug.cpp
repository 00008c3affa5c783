#include "common/curl_debug.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "common/webhook_url.h"

namespace siteward {

namespace {

constexpr std::string_view kTarget = "curl";
constexpr std::string_view kRedacted = "[redacted]";

// An SMTP command: the verb alone or followed by its arguments.
bool is_command(std::string_view line, std::string_view verb) {
  return starts_with_ascii_nocase(line, verb) &&
         (line.size() == verb.size() || line[verb.size()] == ' ');
}

// "ddd text", not "ddd-text", is the last line of a server's reply.
bool is_final_reply(std::string_view line) {
  return line.size() >= 3 && (line.size() == 3 || line[3] == ' ');
}

// Hands `take_line` each non-empty line that `data` completes, without its
// line end, and keeps an unfinished last line in `pending`.
template <typename Fn>
void complete_lines(std::string& pending, std::string_view data, Fn take_line) {
  pending.append(data);
  std::size_t start = 0;
  for (std::size_t end = pending.find('\n'); end != std::string::npos;
       end = pending.find('\n', start)) {
    std::string_view line(pending.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      take_line(line);
    }
    start = end + 1;
  }
  pending.erase(0, start);
}

// curl names the proxy variable it uses with its value, which may be a bare
// "user:password@host:port" without a scheme.
constexpr std::string_view kProxyVariable = "Uses proxy env variable ";

std::string hide_proxy_userinfo(std::string_view line) {
  const std::size_t open = line.find(" == '");
  if (!line.starts_with(kProxyVariable) || open == std::string_view::npos) {
    return std::string(line);
  }
  const std::size_t start = open + 5;
  const std::size_t end = std::min(line.find('\'', start), line.size());
  const std::size_t at = line.substr(start, end - start).rfind('@');
  const std::string_view value = line.substr(start, end - start);
  if (at == std::string_view::npos || value.find("://") != std::string_view::npos) {
    return std::string(line);
  }
  return std::string(line.substr(0, start)) + std::string(kRedacted) +
         std::string(line.substr(start + at));
}

// curl names the user it logs in as: "Server auth using Basic with user
// 'bot'", taken from a URL's user-info.
constexpr std::string_view kUserNamed = " with user '";

std::string hide_user_name(std::string_view line) {
  const std::size_t open = line.find(kUserNamed);
  if (open == std::string_view::npos) {
    return std::string(line);
  }
  const std::size_t start = open + kUserNamed.size();
  const std::size_t end = std::min(line.rfind('\''), line.size());
  return std::string(line.substr(0, start)) + std::string(kRedacted) +
         std::string(line.substr(end > start ? end : line.size()));
}

// A debug line as shown: none of `secrets`, no user-info of any URL in it,
// no control character. The secrets are looked for first, in the line as
// curl wrote it: hiding a user-info ends at a URL's last "@", which may be
// one of a query's, and would leave the rest of the query unlike the secret.
std::string shown_line(std::string_view line, const std::vector<std::string>& secrets) {
  const std::string open = secrets.empty() ? std::string(line) : hide_secrets(line, secrets);
  return printable(hide_url_userinfo(hide_user_name(hide_proxy_userinfo(open))));
}

// "250-AUTH PLAIN LOGIN" or the older "250 AUTH=PLAIN LOGIN" of an EHLO
// reply: the text after the word AUTH, or nothing for any other line.
std::optional<std::string_view> auth_offer(std::string_view line) {
  if (line.size() < 4 || !line.starts_with("250")) {
    return std::nullopt;
  }
  std::string_view text = line.substr(4);
  if (!starts_with_ascii_nocase(text, "AUTH") ||
      (text.size() > 4 && text[4] != ' ' && text[4] != '=')) {
    return std::nullopt;
  }
  return text.substr(std::min<std::size_t>(text.size(), 5));
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    if (end != 0) {
      found.push_back(printable(text.substr(0, end)));
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return found;
}

// The address of "RCPT TO:<address>", without its brackets.
std::string rcpt_address(std::string_view line) {
  const std::size_t open = line.find('<');
  const std::size_t close = line.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return printable(line.substr(std::min<std::size_t>(line.size(), 8)));
  }
  return printable(line.substr(open + 1, close - open - 1));
}

int on_debug(CURL* /*easy*/, curl_infotype type, char* data, size_t size, void* self) {
  static_cast<CurlDebugLog*>(self)->take(type, std::string_view(data, size));
  return 0;
}

}  // namespace

std::string CurlDebugLog::shown(std::string_view line) const { return shown_line(line, secrets_); }

CurlDebugLog::CurlDebugLog()
    : sink_([](std::string_view line) { log::write(kTarget, log::Level::debug, line); }) {}

CurlDebugLog::CurlDebugLog(Sink sink) : sink_(std::move(sink)) {}

void CurlDebugLog::attach(CURL* easy) {
  if (log::enabled(kTarget, log::Level::debug)) {
    install(easy);
  }
}

void CurlDebugLog::install(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &on_debug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
}

// Client and server take turns, so a piece from one side leaves the other
// side's unfinished line unfinished for good (a dropped connection): it is
// dropped rather than glued in front of a line of the next connection.
void CurlDebugLog::take(curl_infotype type, std::string_view data) {
  switch (type) {
    case CURLINFO_TEXT:
      take_text(data);
      break;
    case CURLINFO_HEADER_OUT:
      received_.clear();
      complete_lines(sent_, data, [this](std::string_view line) { take_sent(line); });
      break;
    case CURLINFO_HEADER_IN:
      heard_from_server_ = true;
      sent_.clear();
      complete_lines(received_, data, [this](std::string_view line) { take_received(line); });
      break;
    default:  // body bytes and TLS records
      break;
  }
}

void CurlDebugLog::take_text(std::string_view data) {
  for (const std::string_view line : split_lines(data)) {
    if (!line.empty()) {
      sink_("* " + (in_auth_ ? std::string(kRedacted) : shown(line)));
    }
  }
}

void CurlDebugLog::begin_transfer() {
  last_recipient_.clear();
  last_refusal_.clear();
  refused_recipient_.clear();
  login_attempted_ = false;
  heard_from_server_ = false;
}

// Lines inside the login exchange are credentials, not commands.
void CurlDebugLog::note_sent(std::string_view line) {
  if (in_auth_) {
    return;
  }
  if (is_command(line, "EHLO") || is_command(line, "HELO")) {
    logged_in_ = false;
    offered_logins_.clear();
  }
  login_attempted_ = login_attempted_ || is_command(line, "AUTH");
  last_recipient_ = starts_with_ascii_nocase(line, "RCPT TO:") ? rcpt_address(line) : "";
}

void CurlDebugLog::note_offer(std::string_view line) {
  if (const auto offer = auth_offer(line)) {
    offered_logins_ = words(*offer);
  }
}

// Once AUTH is sent, every line that follows it until the server settles the
// exchange carries credentials (base64 user names, passwords, tokens).
void CurlDebugLog::take_sent(std::string_view line) {
  note_sent(line);
  if (is_command(line, "AUTH")) {
    in_auth_ = true;
    sink_("> AUTH [redacted]");
  } else if (in_auth_) {
    sink_("> [redacted]");
  } else if (starts_with_ascii_nocase(line, "Authorization:")) {
    sink_("> Authorization: [redacted]");
  } else if (starts_with_ascii_nocase(line, "Proxy-Authorization:")) {
    sink_("> Proxy-Authorization: [redacted]");
  } else {
    sink_("> " + shown(line));
  }
}

// The server's challenges within the exchange may echo or derive from the
// credentials; only its final verdict is shown.
void CurlDebugLog::take_received(std::string_view line) {
  if (in_auth_ && (line.starts_with("334") || !is_final_reply(line))) {
    sink_("< [redacted]");
    return;
  }
  if (in_auth_) {
    in_auth_ = false;
    logged_in_ = line.starts_with("235");
  }
  note_offer(line);
  // libcurl goes on after a refusal (QUIT, for one), so the refusal is kept
  // rather than the last reply.
  if (is_final_reply(line) && (line.front() == '4' || line.front() == '5')) {
    last_refusal_ = printable(line);
    refused_recipient_ = last_recipient_;
  }
  sink_("< " + shown(line));
}

}  // namespace siteward
