#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace siteward {

// What the HTTP client makes of a URL text before it sends anything.
struct RequestUrl {
  enum class Kind {
    not_absolute,  // no "scheme:" prefix, a control character, or an http(s)
                   // URL that does not parse
    unusable,      // absolute, but not http or https
    usable,
  };
  Kind kind = Kind::not_absolute;
  // The URL as error texts show it: scheme and host in lower case, "/" as
  // the path when there is none, no default port, no password. Empty for
  // `not_absolute`.
  std::string shown;
  // The host in lower case, as the URL names it; empty for `not_absolute`
  // and for an unusable URL without one.
  std::string host;
};

[[nodiscard]] RequestUrl classify_url(std::string_view text);

// The scheme of an absolute URL as written, any case: a letter, then
// letters, digits, "+", "-" or ".", up to the first colon ("HTTPS" of
// "HTTPS://example.com"); none for a text without one ("example.com").
[[nodiscard]] std::optional<std::string_view> url_scheme(std::string_view text);

// Why the HTTP client would refuse to request `text`, in words for the
// person who wrote it ("only http and https URLs can be checked"); none when
// it can be requested.
[[nodiscard]] std::optional<std::string> why_unrequestable(std::string_view text);

}  // namespace siteward
