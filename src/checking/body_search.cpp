/*
 * Searches a response body for expected and unwanted text while it arrives in pieces, without
 * holding all of it. take is fed the pieces in order until it returns false or the body ends;
 * failure then gives the verdict. Only a short tail is kept between pieces, so matches are
 * remembered in flags.
 */
#include "checking/body_search.h"

#include <fmt/format.h>

#include <algorithm>

namespace siteward {

BodySearch::BodySearch(const ResponseCheck& check, std::size_t limit)
    : check_(check),
      limit_(limit),
      left_(limit),
      keep_(std::max(check.expect.value_or("").size(), check.expect_not.value_or("").size())) {
  // One byte less than the longer text: for "error", 4 bytes. The check keeps zero from wrapping
  // around.
  keep_ = keep_ > 0 ? keep_ - 1 : 0;
}

bool BodySearch::found_in(std::string_view text, const std::optional<std::string>& needle) {
  return needle && text.find(*needle) != std::string_view::npos;
}

bool BodySearch::take(std::string_view chunk) {
  // A body of exactly `limit` bytes is not cut short; one more byte makes it so.
  if (chunk.size() > left_) {
    chunk = chunk.substr(0, left_);
    cut_short_ = true;
  }
  left_ -= chunk.size();
  tail_.append(chunk);
  found_expected_ = found_expected_ || found_in(tail_, check_.expect);
  found_unexpected_ = found_unexpected_ || found_in(tail_, check_.expect_not);
  // A match ending in the next piece starts within its last keep_ bytes.
  if (tail_.size() > keep_) {
    tail_.erase(0, tail_.size() - keep_);
  }
  return !settled() && !cut_short_;
}

// Expected text alone doesn't settle it while unwanted text may still follow.
bool BodySearch::settled() const {
  return found_unexpected_ || (found_expected_ && !check_.expect_not);
}

std::optional<std::string> BodySearch::failure() const {
  if (found_unexpected_) {
    return "unexpected text found";
  }
  if (check_.expect && !found_expected_) {
    if (!cut_short_) {
      return "expected text not found";
    }
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // A limit of 2097152 reads as "2 MiB", one of 1500000 as bytes.
    return limit_ % kMiB == 0
               ? fmt::format("expected text not found within the first {} MiB", limit_ / kMiB)
               : fmt::format("expected text not found within the first {} bytes", limit_);
  }
  return std::nullopt;
}

}  // namespace siteward
