#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace siteward {

// Webhook URLs carry their secret in the URL itself: a token in the path
// (".../hooks/T0123/B0456/XyZ"), a key in the query, a password in the
// user-info. These are the forms of such a URL that may be shown.

// `url` with its user-info, the path segments that may be tokens and the
// query (and fragment) each replaced by "[redacted]": only the scheme, the
// host, the port and the path segments made of 1 to 12 lower-case letters or
// hyphens before the last one are kept (words such as "services", "api",
// "hooks"); the last segment, which names the room or topic, is always
// hidden. A text without "://" is hidden whole.
[[nodiscard]] std::string redact_secret_url(std::string_view url);

// The parts of `url` that redact_secret_url hides (the user-info, the path,
// the query, the fragment), each as written and as libcurl sends and quotes
// it, longest first, for scrubbing texts (a library's error, a debug line)
// that may quote them.
[[nodiscard]] std::vector<std::string> secret_url_parts(std::string_view url);

// `text` with every byte that belongs to an occurrence of one of `secrets`
// hidden, each run of such bytes replaced by one "[redacted]".
[[nodiscard]] std::string hide_secrets(std::string_view text,
                                       const std::vector<std::string>& secrets);

}  // namespace siteward
