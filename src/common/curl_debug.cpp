#include "common/curl_debug.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/log.h"

namespace siteward {

namespace {

constexpr std::string_view kTarget = "curl";

bool starts_with_word(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) {
    return false;
  }
  return std::equal(word.begin(), word.end(), line.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

bool is_auth_command(std::string_view line) {
  return starts_with_word(line, "AUTH") && (line.size() == 4 || line[4] == ' ');
}

// A server's header could carry terminal escapes into the operator's console.
std::string printable(std::string_view line) {
  std::string out(line);
  std::replace_if(
      out.begin(), out.end(),
      [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
      },
      '?');
  return out;
}

int on_debug(CURL* /*easy*/, curl_infotype type, char* data, size_t size, void* self) {
  static_cast<CurlDebugLog*>(self)->take(type, std::string_view(data, size));
  return 0;
}

}  // namespace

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

void CurlDebugLog::take(curl_infotype type, std::string_view data) {
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_OUT && type != CURLINFO_HEADER_IN) {
    return;
  }
  while (!data.empty()) {
    const auto end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      take_line(type, line);
    }
  }
}

void CurlDebugLog::take_line(curl_infotype type, std::string_view line) {
  if (type == CURLINFO_HEADER_OUT) {
    take_sent(line);
  } else if (type == CURLINFO_HEADER_IN) {
    take_received(line);
  } else {
    sink_("* " + printable(line));
  }
}

// Once AUTH is sent, every line that follows it until the server settles the
// exchange carries credentials (base64 user names, passwords, tokens).
void CurlDebugLog::take_sent(std::string_view line) {
  if (is_auth_command(line)) {
    in_auth_ = true;
    sink_("> AUTH [redacted]");
  } else if (in_auth_) {
    sink_("> [redacted]");
  } else if (starts_with_word(line, "Authorization:")) {
    sink_("> Authorization: [redacted]");
  } else if (starts_with_word(line, "Proxy-Authorization:")) {
    sink_("> Proxy-Authorization: [redacted]");
  } else {
    sink_("> " + printable(line));
  }
}

void CurlDebugLog::take_received(std::string_view line) {
  if (in_auth_ && !starts_with_word(line, "334")) {
    in_auth_ = false;
  }
  sink_("< " + printable(line));
}

}  // namespace siteward
