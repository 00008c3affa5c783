// libFuzzer target for the redaction of URLs that carry a secret (a
// webhook's, a heartbeat's). The input is read as a script that builds a URL
// from pieces: a scheme, a user-info, a host and port, path segments (words
// that may be shown, dot segments, secret ones), a query and a fragment.
// Every second byte of a secret piece is a 'Q', which no other piece holds:
// a 'Q' in a redacted URL, or in one of curl's debug lines about the request
// it sends for that URL, is a piece of the user-info, the query, the
// fragment or a redacted path segment.
#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/curl_debug.h"
#include "common/redact_url.h"
#include "common/webhook_url.h"

namespace {

constexpr char kMark = 'Q';

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  [[nodiscard]] bool done() const { return at_ == size_; }

  std::uint8_t byte() { return done() ? 0 : data_[at_++]; }

  bool flip() { return (byte() & 1U) != 0; }

  // A secret piece: up to `most` pairs of a mark and a byte of the input
  // that is none of `refused`, no mark and no control character.
  std::string secret(std::size_t most, std::string_view refused) {
    const std::size_t pairs = 1 + byte() % most;
    std::string text;
    for (std::size_t i = 0; i < pairs; ++i) {
      const char c = static_cast<char>(byte());
      const auto u = static_cast<unsigned char>(c);
      const bool plain =
          u >= 0x20 && u != 0x7f && c != kMark && refused.find(c) == std::string_view::npos;
      text += kMark;
      text += plain ? c : 'x';
    }
    return text;
  }

  // A path segment that redact_secret_url may show: 1 to 12 of a-z and "-".
  std::string word() {
    const std::size_t length = 1 + byte() % 12;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint8_t b = byte() % 27;
      text += b == 26 ? '-' : static_cast<char>('a' + b);
    }
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr std::array<std::string_view, 3> kSchemes = {"https://", "http://", "HTTPS://"};
constexpr std::array<std::string_view, 4> kHosts = {"h", "hooks.example.com", "127.0.0.1", "[::1]"};

std::string authority(Script& script) {
  std::string out;
  if (script.flip()) {
    out += script.secret(6, "@/?#\\");
    if (script.flip()) {
      out += ':' + script.secret(6, "@/?#\\");
    }
    out += '@';
  }
  out += kHosts[script.byte() % kHosts.size()];
  if (script.flip()) {
    out += ":" + std::to_string(1 + script.byte());
  }
  return out;
}

std::string segment(Script& script) {
  switch (script.byte() % 6) {
    case 0:
      return script.word();
    case 1:
      return ".";
    case 2:
      return "..";
    case 3:
      return "";
    default:
      return script.secret(8, "/?#\\");
  }
}

std::string build_url(Script& script) {
  std::string url = std::string(kSchemes[script.byte() % kSchemes.size()]) + authority(script);
  const std::size_t segments = script.byte() % 6;
  for (std::size_t i = 0; i < segments; ++i) {
    url += '/' + segment(script);
  }
  if (script.flip()) {
    url += '?' + script.secret(8, "#\\");
  }
  if (script.flip()) {
    url += '#' + script.secret(8, "\\");
  }
  return url;
}

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  std::string text(raw);
  curl_free(raw);
  return text;
}

struct Piece {
  curl_infotype type;
  std::string text;
};

// What curl hands its debug callback about a request for `url`, as far as
// it quotes the URL: the request line with the path it sends (no dot
// segments, bytes beyond ASCII encoded) and the query without the fragment,
// the user it logs in as (decoded), the URL itself when it follows a
// redirect, and a Location that sends it back.
std::vector<Piece> curl_quotes(const std::string& url) {
  const std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                     CURLUE_OK) {
    return {};
  }
  const std::optional<std::string> query = part(parsed.get(), CURLUPART_QUERY, 0);
  const std::optional<std::string> fragment = part(parsed.get(), CURLUPART_FRAGMENT, 0);
  const std::string target = part(parsed.get(), CURLUPART_PATH, CURLU_URLENCODE).value_or("/") +
                             (query ? "?" + *query : "");
  std::vector<Piece> pieces = {
      {CURLINFO_HEADER_OUT, "POST " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"},
      {CURLINFO_TEXT, "Issue another request to this URL: '" + url + "'\n"},
      {CURLINFO_TEXT, "Issue another request to this URL: '" +
                          part(parsed.get(), CURLUPART_URL, 0).value_or("") + "'\n"},
      {CURLINFO_HEADER_IN, "HTTP/1.1 302 Found\r\nLocation: " + target +
                               (fragment ? "#" + *fragment : "") + "\r\n\r\n"},
  };
  if (const std::optional<std::string> user = part(parsed.get(), CURLUPART_USER, CURLU_URLDECODE)) {
    pieces.push_back({CURLINFO_TEXT, "Server auth using Basic with user '" + *user + "'\n"});
  }
  return pieces;
}

void refuse_marks(std::string_view text) {
  if (text.find(kMark) != std::string_view::npos) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(data, size);
  const std::string url = build_url(script);
  refuse_marks(siteward::redact_secret_url(url));
  refuse_marks(siteward::redact_url(url));
  std::vector<std::string> logged;
  siteward::CurlDebugLog log([&logged](std::string_view line) { logged.emplace_back(line); });
  log.hide(siteward::secret_url_parts(url));
  for (const Piece& piece : curl_quotes(url)) {
    log.take(piece.type, piece.text);
  }
  for (const std::string& line : logged) {
    refuse_marks(line);
  }
  return 0;
}
