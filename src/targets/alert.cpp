/*
 * Checks the raw fields of one alert in the order subject, recipients, body and stops at the first
 * one missing, so the caller gets a single message. The strings it was given are moved into the
 * finished alert only after every check has passed.
 */
#include "targets/alert.h"

#include <fmt/format.h>

#include <utility>

#include "common/text.h"

namespace siteward {
namespace {

// Only commas separate addresses; blanks and semicolons belong to them.
std::vector<std::string> split_recipients(std::string_view to) {
  std::vector<std::string> recipients;
  while (true) {
    const std::size_t comma = to.find(',');
    // Without a comma, substr takes the rest of the text, so the last piece is added before the
    // return. "a,,b , " yields "a" and "b".
    const std::string_view piece = trim(to.substr(0, comma));
    if (!piece.empty()) {
      recipients.emplace_back(piece);
    }
    if (comma == std::string_view::npos) {
      return recipients;
    }
    to.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<std::optional<AlertConfig>> build_alert(std::string_view url, std::string_view kind,
                                               std::optional<std::string> subject,
                                               std::optional<std::string> to,
                                               std::string_view body_text, bool required) {
  if (!subject) {
    if (required) {
      return Error(fmt::format("missing Subject field for {}", url));
    }
    // The other fields are not looked at here, so an incomplete To or body causes no error.
    return std::optional<AlertConfig>{};
  }
  if (!to) {
    return Error(fmt::format("missing To field for {} alert on {}", kind, url));
  }
  std::vector<std::string> recipients = split_recipients(*to);
  if (recipients.empty()) {
    return Error(fmt::format("To field must include at least one email address for {} alert on {}",
                             kind, url));
  }
  std::string body(trim(body_text));
  if (body.empty()) {
    // Only the exact kind "online" has a default body.
    if (kind != "online") {
      return Error(fmt::format("missing Body for {}", url));
    }
    body = fmt::format("{} is back online.", url);
  }
  return std::optional<AlertConfig>{
      AlertConfig{std::move(*subject), std::move(recipients), std::move(body)}};
}

}  // namespace siteward
