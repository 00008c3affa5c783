#include "common/webhook_url.h"

#include <algorithm>

namespace siteward {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::size_t kLongestWord = 12;

struct UrlParts {
  std::string_view scheme;     // with "://"
  std::string_view userinfo;   // without "@"
  std::string_view host_port;  // host and port as written
  std::string_view path;       // from the first "/", may be empty
  std::string_view query;      // from "?" or "#" to the end, may be empty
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
  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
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
  if (!parts.query.empty()) {
    out += parts.query.front();
    out += kRedacted;
  }
  return out;
}

std::vector<std::string> secret_url_parts(std::string_view url) {
  if (url.find("://") == std::string_view::npos) {
    return url.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(url)};
  }
  const UrlParts parts = split(url);
  std::vector<std::string> secrets;
  const auto add = [&secrets](std::string_view part) {
    if (part.size() > 1) {  // a lone "/" or "?" hides nothing
      secrets.emplace_back(part);
    }
  };
  add(parts.userinfo);
  add(url.substr(parts.path.data() - url.data()));  // path and query as sent
  add(parts.path);
  add(parts.query);
  if (!parts.query.empty()) {
    add(parts.query.substr(1));
  }
  std::ranges::sort(secrets,
                    [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  std::vector<std::string> ordered = secrets;
  std::ranges::sort(ordered,
                    [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : ordered) {
    if (secret.empty()) {
      continue;
    }
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  return out;
}

}  // namespace siteward
