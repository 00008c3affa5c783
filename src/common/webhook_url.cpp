#include "common/webhook_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace siteward {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::size_t kLongestWord = 12;

struct UrlParts {
  std::string_view scheme;     // with "://"
  std::string_view userinfo;   // without "@"
  std::string_view host_port;  // host and port as written
  std::string_view path;       // from the first "/", may be empty
  std::string_view query;      // from "?" to the fragment, may be empty
  std::string_view fragment;   // from "#" to the end, may be empty
};

UrlParts split(std::string_view url) {
  UrlParts parts;
  const std::size_t scheme_end = url.find("://") + 3;
  parts.scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  parts.host_port = authority;
  rest.remove_prefix(authority_end);
  const std::size_t fragment_start = std::min(rest.find('#'), rest.size());
  parts.fragment = rest.substr(fragment_start);
  rest = rest.substr(0, fragment_start);
  const std::size_t path_end = std::min(rest.find('?'), rest.size());
  parts.path = rest.substr(0, path_end);
  parts.query = rest.substr(path_end);
  return parts;
}

bool is_word(std::string_view segment) {
  return !segment.empty() && segment.size() <= kLongestWord &&
         std::ranges::all_of(segment, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// The path's segments, each kept or hidden; the last is always hidden.
std::string redact_path(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    path.remove_prefix(1);  // the "/"
    const std::size_t end = std::min(path.find('/'), path.size());
    const std::string_view segment = path.substr(0, end);
    const bool last = end == path.size();
    out += '/';
    if (!segment.empty()) {
      out += is_word(segment) && !last ? segment : kRedacted;
    }
    path.remove_prefix(end);
  }
  return out;
}

void add_secret(std::vector<std::string>& secrets, std::string_view part) {
  if (part.size() > 1) {  // a lone "/" or "?" hides nothing
    secrets.emplace_back(part);
  }
}

// The parts as the URL spells them, each also with the mark that starts it,
// so that a text quoting several of them in a row hides them as one.
void add_as_written(const UrlParts& parts, std::vector<std::string>& secrets) {
  add_secret(secrets, parts.userinfo);
  add_secret(secrets, parts.path);
  add_secret(secrets, parts.query);
  add_secret(secrets, parts.fragment);
  if (!parts.query.empty()) {
    add_secret(secrets, parts.query.substr(1));
  }
  if (!parts.fragment.empty()) {
    add_secret(secrets, parts.fragment.substr(1));
  }
}

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> curl_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  std::string text(raw);
  curl_free(raw);
  return text;
}

// The parts as curl sends and quotes them, which is not how they are
// written: the path without its dot segments ("/a/../b" goes as "/b") and
// with its bytes beyond ASCII percent-encoded, the query without the
// fragment, the user name decoded ("Server auth using Basic with user ...").
void add_as_curl_sends(std::string_view url, std::vector<std::string>& secrets) {
  const std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  const std::string text(url);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return;
  }
  for (const unsigned flags : {0U, static_cast<unsigned>(CURLU_URLENCODE)}) {
    add_secret(secrets, curl_part(parsed.get(), CURLUPART_PATH, flags).value_or(""));
  }
  if (const auto query = curl_part(parsed.get(), CURLUPART_QUERY, 0)) {
    add_secret(secrets, *query);
    add_secret(secrets, "?" + *query);
  }
  if (const auto fragment = curl_part(parsed.get(), CURLUPART_FRAGMENT, 0)) {
    add_secret(secrets, *fragment);
    add_secret(secrets, "#" + *fragment);
  }
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    for (const unsigned flags : {0U, static_cast<unsigned>(CURLU_URLDECODE)}) {
      add_secret(secrets, curl_part(parsed.get(), part, flags).value_or(""));
    }
  }
}

}  // namespace

std::string redact_secret_url(std::string_view url) {
  if (url.find("://") == std::string_view::npos) {
    return std::string(kRedacted);
  }
  const UrlParts parts = split(url);
  std::string out(parts.scheme);
  if (!parts.userinfo.empty()) {
    out += std::string(kRedacted) + "@";
  }
  out += parts.host_port;
  out += redact_path(parts.path);
  const std::string_view after_path = parts.query.empty() ? parts.fragment : parts.query;
  if (!after_path.empty()) {
    out += after_path.front();
    out += kRedacted;
  }
  return out;
}

std::vector<std::string> secret_url_parts(std::string_view url) {
  if (url.find("://") == std::string_view::npos) {
    return url.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(url)};
  }
  std::vector<std::string> secrets;
  add_as_written(split(url), secrets);
  add_as_curl_sends(url, secrets);
  std::ranges::sort(secrets,
                    [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // std::ranges::unique's result is beyond clang 14 over libstdc++ 12.
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

// Every byte of `text` that is part of an occurrence of a secret is hidden,
// each run of them by one "[redacted]": secrets that overlap or touch are
// hidden together, and none is looked for in the text that hides another.
std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<bool> hidden(text.size(), false);
  for (const std::string& secret : secrets) {
    if (secret.empty()) {
      continue;
    }
    for (std::size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + 1)) {
      std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at), secret.size(), true);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out += text[i];
    } else if (i == 0 || !hidden[i - 1]) {
      out += kRedacted;
    }
  }
  return out;
}

}  // namespace siteward
