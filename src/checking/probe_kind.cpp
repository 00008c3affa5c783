/*
 * Maps a URL's scheme to the function that probes it, by a linear search through a small constant
 * table.
 */
#include "checking/probe_kind.h"

#include <algorithm>
#include <array>
#include <optional>

#include "checking/http_probe.h"
#include "checking/request_url.h"
#include "common/text.h"

namespace siteward {

namespace {

// Order matters: the front entry also serves URLs without a known scheme.
constexpr std::array kKinds{
    ProbeKind{"http", &http_attempt},
    ProbeKind{"https", &http_attempt},
};

}  // namespace

std::span<const ProbeKind> probe_kinds() { return kKinds; }

// The reference points into the storage behind kinds, which must outlive its use.
const ProbeKind& probe_kind_for(std::string_view url, std::span<const ProbeKind> kinds) {
  const std::optional<std::string_view> scheme = url_scheme(url);
  if (!scheme) {
    return kinds.front();
  }
  const auto found = std::ranges::find_if(
      kinds, [&](const ProbeKind& kind) { return equals_ascii_nocase(kind.scheme, *scheme); });
  return found == kinds.end() ? kinds.front() : *found;
}

}  // namespace siteward
