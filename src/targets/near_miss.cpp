#include "targets/near_miss.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/text.h"

namespace siteward {
namespace {

// Keys are short; a line whose text before the colon is much longer than any
// key is prose, not a mistyped key.
constexpr std::size_t kLongestKey = 24;

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Edits (insert, delete, replace, swap two neighbours) from `a` to `b`,
// ignoring ASCII letter case.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) {
    d[i][0] = i;
  }
  for (std::size_t j = 0; j <= b.size(); ++j) {
    d[0][j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// A two-letter key like "To" is one typo from many words; longer ones allow two.
std::size_t allowed_edits(std::string_view key) { return key.size() <= 4 ? 1 : 2; }

// The key as the operator meant to write it: without list markers and blanks.
std::string_view bare_key(std::string_view written) {
  const std::size_t start = written.find_first_not_of("-*+ \t");
  return start == std::string_view::npos ? std::string_view() : trim(written.substr(start));
}

}  // namespace

std::optional<std::string> near_miss_hint(std::string_view line, std::string_view key) {
  if (line.starts_with("- ")) {
    line.remove_prefix(2);
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon > kLongestKey) {
    return std::nullopt;
  }
  const std::string_view written = line.substr(0, colon);
  if (equals_ascii_nocase(written, key)) {
    return fmt::format("'{}:' has no value", written);
  }
  const std::string_view bare = bare_key(written);
  if (bare.empty() || edit_distance(bare, key) > allowed_edits(key)) {
    return std::nullopt;
  }
  return fmt::format("did you mean '{}:' for '{}:'?", key, written);
}

}  // namespace siteward
