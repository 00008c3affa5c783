#include "common/redact_url.h"

#include <algorithm>

namespace siteward {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

}  // namespace

std::string redact_url(std::string_view url) {
  constexpr std::string_view kSeparator = "://";
  const std::size_t mark = url.find(kSeparator);
  if (mark == std::string_view::npos) {
    return std::string(kRedacted);
  }
  const std::size_t start = mark + kSeparator.size();
  // The authority ends where the HTTP client's parser ends it.
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::string_view rest = url.substr(end);
  std::string out(url.substr(0, start));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out += kRedacted;
  }
  out += authority.substr(at == std::string_view::npos ? 0 : at);
  if (rest == "/" || rest.empty()) {
    out += rest;
  } else {
    out += rest.front();
    out += kRedacted;
  }
  return out;
}

}  // namespace siteward
