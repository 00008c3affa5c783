#include "checking/request_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "common/text.h"

namespace siteward {

namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, UrlCleanup>;

struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, TextFree>;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::string> scheme_of(std::string_view text) {
  const std::optional<std::string_view> scheme = url_scheme(text);
  return scheme ? std::optional(lower(*scheme)) : std::nullopt;
}

std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) {
    return std::nullopt;
  }
  const CurlText text(raw);
  return std::string(text.get());
}

struct Parsed {
  std::string shown;
  std::string host;
};

// curl keeps the host's case and would show a password; neither belongs in
// a line that goes to logs, the state file and alert mails.
std::optional<Parsed> parse_with_curl(std::string_view text) {
  const CurlUrl url(curl_url());
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto host = get_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) {
    return std::nullopt;
  }
  Parsed parsed{"", lower(*host)};
  curl_url_set(url.get(), CURLUPART_HOST, parsed.host.c_str(), 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  auto shown = get_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!shown) {
    return std::nullopt;
  }
  parsed.shown = std::move(*shown);
  return parsed;
}

}  // namespace

std::optional<std::string_view> url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      std::isalpha(static_cast<unsigned char>(text[0])) == 0) {
    return std::nullopt;
  }
  const auto scheme = text.substr(0, colon);
  const bool valid = std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
  });
  return valid ? std::optional(scheme) : std::nullopt;
}

RequestUrl classify_url(std::string_view text) {
  // curl would read the text only up to a NUL and so request another URL;
  // no control character belongs in a URL, so such a text is refused whole.
  const auto scheme = has_control_character(text) ? std::nullopt : scheme_of(text);
  if (!scheme) {
    return {RequestUrl::Kind::not_absolute, "", ""};
  }
  auto parsed = parse_with_curl(text);
  if (*scheme == "http" || *scheme == "https") {
    if (!parsed) {
      return {RequestUrl::Kind::not_absolute, "", ""};
    }
    return {RequestUrl::Kind::usable, std::move(parsed->shown), std::move(parsed->host)};
  }
  if (!parsed) {
    return {RequestUrl::Kind::unusable, *scheme + std::string(text.substr(scheme->size())), ""};
  }
  return {RequestUrl::Kind::unusable, std::move(parsed->shown), std::move(parsed->host)};
}

namespace {

// An absolute URL that still does not parse: most often an IPv6 address
// written without its brackets.
std::string why_malformed(std::string_view text) {
  const std::size_t start = text.find("://");
  const std::string_view rest = start == std::string_view::npos ? "" : text.substr(start + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  host.remove_prefix(host.rfind('@') == std::string_view::npos ? 0 : host.rfind('@') + 1);
  if (!host.starts_with('[') && std::ranges::count(host, ':') > 1) {
    return "an IPv6 address must be written in brackets, the port after them, as in "
           "http://[::1]:8080/";
  }
  return "it is not an absolute http or https URL";
}

}  // namespace

std::optional<std::string> why_unrequestable(std::string_view text) {
  switch (classify_url(text).kind) {
    case RequestUrl::Kind::usable:
      return std::nullopt;
    case RequestUrl::Kind::unusable:
      return "only http and https URLs can be checked";
    case RequestUrl::Kind::not_absolute:
      break;
  }
  return why_malformed(text);
}

}  // namespace siteward
