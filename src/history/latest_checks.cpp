/*
 * Packs the latest checks of many URLs into one byte string and reads them back. Each record is a
 * run of variable-length integers: URL id, flags, the optional figures that are set, then the
 * eight roll-up figures. No field names or lengths are stored, so encoder and decoder must agree
 * on this order. Damage found in one record fails the whole decode.
 */
#include "history/latest_checks.h"

#include <algorithm>

namespace siteward {
namespace {

// These bits are part of the stored bytes: changing one misreads rows already written. kAllFlags
// is their sum, and the decoder refuses a bit outside it.
constexpr std::uint64_t kOnline = 1;
constexpr std::uint64_t kSlow = 2;
constexpr std::uint64_t kChecked = 4;
constexpr std::uint64_t kIncident = 8;
constexpr std::uint64_t kHour = 16;
constexpr std::uint64_t kAllFlags = 31;

// Zigzag, so that a small negative figure (a clock before 1970) stays small.
void put(std::string& out, std::int64_t value) {
  // Seven bits go out per byte, lowest first, with the top bit set on all but the last: -5 becomes
  // 9, one byte; 300 becomes 600, the bytes D8 04.
  const auto twice = static_cast<std::uint64_t>(value) << 1;
  std::uint64_t bits = value < 0 ? ~twice : twice;
  while (bits >= 0x80) {
    out += static_cast<char>((bits & 0x7f) | 0x80);
    bits >>= 7;
  }
  out += static_cast<char>(bits);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] bool done() const { return at_ == bytes_.size(); }

  std::optional<std::int64_t> next() {
    std::uint64_t bits = 0;
    // Ten bytes hold 64 bits, so the last shift is 63; a further one would be undefined. Input
    // that ends early or runs on past that yields nullopt.
    for (int shift = 0; shift < 64 && at_ < bytes_.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes_[at_++]);
      bits |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        // Undoes the zigzag: 9 gives 4 with the low bit set, and 4 XOR all ones is -5.
        return static_cast<std::int64_t>((bits >> 1) ^ (~(bits & 1) + 1));
      }
    }
    return std::nullopt;
  }

 private:
  // A view only: the bytes must outlive the reader.
  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::optional<LatestCheck> next_check(Reader& in) {
  const std::optional<std::int64_t> id = in.next();
  const std::optional<std::int64_t> flags = in.next();
  if (!id || !flags || *flags < 0 || (static_cast<std::uint64_t>(*flags) & ~kAllFlags) != 0) {
    return std::nullopt;
  }
  const auto has = [&flags](std::uint64_t flag) {
    return (static_cast<std::uint64_t>(*flags) & flag) != 0;
  };
  LatestCheck check;
  check.url_id = *id;
  check.online = has(kOnline);
  check.slow = has(kSlow);
  // Same order as the encoder's optional figures. A flag promises a figure, so a missing one is
  // damage, not an absent value.
  for (const auto& [flag, member] :
       {std::pair{kChecked, &LatestCheck::at}, std::pair{kIncident, &LatestCheck::open_incident},
        std::pair{kHour, &LatestCheck::hour}}) {
    if (has(flag)) {
      check.*member = in.next();
      if (!(check.*member)) {
        return std::nullopt;
      }
    }
  }
  Delta& r = check.running;
  for (std::int64_t* figure : {&r.up, &r.degraded, &r.down, &r.unknown, &r.checks, &r.up_checks,
                               &r.response, &r.response_max}) {
    const std::optional<std::int64_t> value = in.next();
    if (!value) {
      return std::nullopt;
    }
    *figure = *value;
  }
  return check;
}

}  // namespace

void Delta::add(const Delta& more) {
  up += more.up;
  degraded += more.degraded;
  down += more.down;
  unknown += more.unknown;
  checks += more.checks;
  up_checks += more.up_checks;
  response += more.response;
  // The one figure that doesn't add up: maxima of 9 and 14 give 14, not 23.
  response_max = std::max(response_max, more.response_max);
}

std::string encode_latest_checks(std::span<const LatestCheck> latest) {
  std::string out;
  out.reserve(latest.size() * 32);
  for (const LatestCheck& c : latest) {
    put(out, c.url_id);
    // The last three flags test presence, not value, so a time of 0 is still written.
    const std::uint64_t flags = (c.online ? kOnline : 0) | (c.slow ? kSlow : 0) |
                                (c.at ? kChecked : 0) | (c.open_incident ? kIncident : 0) |
                                (c.hour ? kHour : 0);
    put(out, static_cast<std::int64_t>(flags));
    for (const std::optional<std::int64_t>& maybe : {c.at, c.open_incident, c.hour}) {
      if (maybe) {
        put(out, *maybe);
      }
    }
    const Delta& r = c.running;
    for (const std::int64_t figure :
         {r.up, r.degraded, r.down, r.unknown, r.checks, r.up_checks, r.response, r.response_max}) {
      put(out, figure);
    }
  }
  return out;
}

Result<std::vector<LatestCheck>> decode_latest_checks(std::string_view bytes) {
  std::vector<LatestCheck> latest;
  Reader in(bytes);
  // No count is stored: records run to the end of the bytes, and empty input gives an empty list.
  while (!in.done()) {
    std::optional<LatestCheck> check = next_check(in);
    if (!check) {
      return Error("the record of the latest checks is damaged");
    }
    latest.push_back(*check);
  }
  return latest;
}

}  // namespace siteward
