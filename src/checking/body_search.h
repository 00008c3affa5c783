#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "checking/http_client.h"
#include "targets/response_check.h"

namespace siteward {

// At most this much of a body (decoded) is read for its texts.
inline constexpr std::size_t kBodyLimit = std::size_t{1} << 20;

// Looks for a check's Expect and Expect not texts in a body handed over in
// pieces of any size, a text split between two pieces included. It holds
// no more than a piece and the last (longest text - 1) bytes before it, and
// wants no more once the verdict is known or `limit` bytes were taken.
class BodySearch : public BodySink {
 public:
  explicit BodySearch(const ResponseCheck& check, std::size_t limit = kBodyLimit);

  bool take(std::string_view chunk) override;

  // Why the body read so far fails the check, in words for the outcome's
  // detail ("expected text not found", "… within the first 1 MiB",
  // "unexpected text found"); nothing when it passes.
  [[nodiscard]] std::optional<std::string> failure() const;
  // Whether the body read so far decides the check, whatever follows.
  [[nodiscard]] bool settled() const;

 private:
  [[nodiscard]] static bool found_in(std::string_view text,
                                     const std::optional<std::string>& needle);

  const ResponseCheck& check_;
  std::size_t limit_;
  std::size_t left_;
  std::size_t keep_;  // bytes kept from one piece for the next
  std::string tail_;
  bool found_expected_ = false;
  bool found_unexpected_ = false;
  bool cut_short_ = false;  // the body went on past the limit
};

}  // namespace siteward
