/*
 * Parses the Status and Slow fields, judges the status and duration of an answer by them, and
 * writes a check back as text. A status list is cut at its commas and each item is parsed on its
 * own, the first bad one ending the parse. The text of a check also becomes part of the record
 * key, so reading, judging and naming all rest on the same ranges.
 */
#include "targets/response_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "common/text.h"

namespace siteward {
namespace {

constexpr unsigned kLowestStatus = 100;
constexpr unsigned kHighestStatus = 599;

std::optional<unsigned> status_number(std::string_view text) {
  // Exactly three digits, so "99" and "0200" are refused by length, and the arithmetic below works
  // on differences from 0 to 9.
  if (text.size() != 3 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto value =
      static_cast<unsigned>((text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0'));
  if (value < kLowestStatus || value > kHighestStatus) {
    return std::nullopt;
  }
  return value;
}

Error not_a_status(std::string_view item) {
  return Error(
      fmt::format("'{}' is not a status from {} to {}", item, kLowestStatus, kHighestStatus));
}

// "401" or "200-299": a range may not end before it starts.
Result<StatusRange> parse_item(std::string_view item) {
  const std::size_t hyphen = item.find('-');
  // Without a hyphen the position is npos, and substr then takes the whole item.
  const std::string_view first_text = trim(item.substr(0, hyphen));
  const std::optional<unsigned> first = status_number(first_text);
  if (!first) {
    // Names the half that is wrong, or the whole item when that half is empty, as in "-299", so
    // that the message does not quote nothing.
    return not_a_status(first_text.empty() ? item : first_text);
  }
  if (hyphen == std::string_view::npos) {
    return StatusRange{*first, *first};
  }
  // Cut at the first hyphen only: "200-299-300" leaves "299-300" here, which is not three digits
  // and is refused.
  const std::string_view last_text = trim(item.substr(hyphen + 1));
  const std::optional<unsigned> last = status_number(last_text);
  if (!last) {
    return not_a_status(last_text.empty() ? item : last_text);
  }
  if (*last < *first) {
    return Error(fmt::format("'{}' ends before it starts", item));
  }
  return StatusRange{*first, *last};
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // The backslash has to be escaped as well as the quote; otherwise a text ending in a backslash
    // would seem to escape its closing quote.
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
}

}  // namespace

bool ResponseCheck::accepts(unsigned status) const {
  if (statuses.empty()) {
    return status >= 200 && status <= 399;
  }
  // Ranges may overlap, repeat and stand in any order; one match is enough.
  return std::ranges::any_of(
      statuses, [status](const StatusRange& r) { return status >= r.first && status <= r.last; });
}

bool ResponseCheck::judges_redirect(unsigned status) const {
  // Without a list this is false for every status: a 302 then passes accepts but is not the answer
  // itself.
  return !statuses.empty() && status >= 300 && status <= 399 && accepts(status);
}

std::optional<std::chrono::milliseconds> ResponseCheck::slow_by(
    std::chrono::nanoseconds took) const {
  // Rounded down before comparing: with a threshold of 1000 ms, 1000.999999 ms counts as 1000 and
  // is not slow, while 1001 ms is.
  const auto whole = std::chrono::floor<std::chrono::milliseconds>(took);
  if (!slow || whole <= *slow) {
    return std::nullopt;
  }
  return whole;
}

Result<std::chrono::milliseconds> parse_slow(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  // Digits only: from_chars alone would take a leading minus sign.
  const bool digits =
      !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // A number too long for 64 bits sets ec; one that fits is still held to the limits, so 0 and
  // 86400001 fail here.
  if (!digits || ec != std::errc{} || stop != end || value < 1 || value > kLongestSlow.count()) {
    return Error(fmt::format("'{}' is not a number of milliseconds from 1 to {}", text,
                             kLongestSlow.count()));
  }
  return std::chrono::milliseconds{value};
}

Result<std::vector<StatusRange>> parse_status_list(std::string_view text) {
  std::vector<StatusRange> ranges;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // Covers an empty text, two commas in a row and a trailing comma: after "200," the rest is
    // empty and the loop comes round once more.
    if (item.empty()) {
      return Error("an empty item: write statuses and ranges between commas, such as 200-299, 401");
    }
    Result<StatusRange> range = parse_item(item);
    if (!range) {
      return std::move(range).error();
    }
    ranges.push_back(*range);
    // Has to come before remove_prefix: npos + 1 wraps to 0, which would leave the text as it is
    // and repeat the item forever.
    if (comma == std::string_view::npos) {
      return ranges;
    }
    text.remove_prefix(comma + 1);
  }
}

std::string status_list_text(const std::vector<StatusRange>& statuses) {
  std::string out;
  for (const StatusRange& range : statuses) {
    out += out.empty() ? "" : ", ";
    // A range of one status is written as a single number, so "500-500" and "500" give the same
    // text.
    out += range.first == range.last ? fmt::format("{}", range.first)
                                     : fmt::format("{}-{}", range.first, range.last);
  }
  return out;
}

// record_key puts this text in its result, so a change to the wording, order or quoting changes
// the key of every check that is not the default.
std::string response_check_text(const ResponseCheck& check) {
  std::string out;
  if (!check.statuses.empty()) {
    out += "Status " + status_list_text(check.statuses);
  }
  if (check.expect) {
    out += out.empty() ? "Expect " : "; Expect ";
    append_quoted(out, *check.expect);
  }
  if (check.expect_not) {
    out += out.empty() ? "Expect not " : "; Expect not ";
    append_quoted(out, *check.expect_not);
  }
  return out;
}

std::string record_key(std::string_view url, const ResponseCheck& check) {
  if (check.is_default()) {
    return std::string(url);
  }
  return fmt::format("{} [{}]", url, response_check_text(check));
}

}  // namespace siteward
