#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// Each URL's latest check and the roll-up of that check's hour, kept for all
// URLs in one row of the history: a cycle then rewrites one value instead of
// a row per URL. This is its encoding.
namespace siteward {

// What one check adds to one hour's or one day's roll-up, in milliseconds.
struct Delta {
  std::int64_t up = 0;  // slow time included
  std::int64_t degraded = 0;
  std::int64_t down = 0;
  std::int64_t unknown = 0;
  std::int64_t checks = 0;
  std::int64_t up_checks = 0;
  std::int64_t response = 0;      // sum of the up checks' response times
  std::int64_t response_max = 0;  // their maximum

  void add(const Delta& more);

  bool operator==(const Delta&) const = default;
};

struct LatestCheck {
  std::int64_t url_id = 0;
  std::optional<std::int64_t> at;  // none for a URL never checked
  bool online = false;
  bool slow = false;
  std::optional<std::int64_t> open_incident;
  std::optional<std::int64_t> hour;  // of the roll-up `running`
  Delta running;

  bool operator==(const LatestCheck&) const = default;
};

// A run of variable-length integers, a few bytes per figure.
[[nodiscard]] std::string encode_latest_checks(std::span<const LatestCheck> latest);

// Fails on bytes that encode_latest_checks() did not write.
[[nodiscard]] Result<std::vector<LatestCheck>> decode_latest_checks(std::string_view bytes);

}  // namespace siteward
