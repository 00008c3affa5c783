/*
 * Turns a parsed JSON tree, whose nodes know their offsets in the text, into the state file's
 * records. decode_state() sets up a Decoder, whose readers descend from the file to its URLs,
 * their fields and the owed alerts. A reader checks its node's kind first; record readers then
 * collect members in optional slots through set_once() or set_element(), which shows both repeated
 * and missing ones. The first error ends the decoding and is passed up unchanged, so a caller gets
 * either a complete StateFile or one message with its position.
 */
#include "state/state_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace siteward {

// The one place for these two words: cert_stage() compares with them too, so a changed spelling is
// read as well as returned here. It would also make files with the old word unreadable, and the
// message in cert_stage() spells both out by hand.
std::string_view stage_name(CertStage stage) {
  return stage == CertStage::window ? "window" : "last_day";
}

// Gives the text as a JSON string, quotes included, on one line and with non-ASCII characters left
// readable. The replace handler matters: by default the library throws on bytes that are not
// UTF-8, while here they become U+FFFD.
std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

using json_tree::Member;
using json_tree::Node;

// These phrases are what the messages put after "expected", as in "invalid type: null, expected a
// boolean". They are seen by the user, and changing one changes the message.
constexpr std::string_view kStateFile = "struct StateFile";
constexpr std::string_view kUrlState = "struct UrlState";
constexpr std::string_view kMap = "a map";
constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kString = "a string";
constexpr std::string_view kDateTime = "an RFC 3339 formatted date and time string";
constexpr std::string_view kCount = "an unsigned 32-bit integer";
constexpr std::string_view kCertWarned = "struct CertWarned";
constexpr std::string_view kRecent = "a string of `D` and `U`";
constexpr std::size_t kMaxRecent = 255;  // the longest window of cycles
constexpr std::string_view kOwedAlert = "struct OwedAlert";
constexpr std::string_view kOwedList = "a sequence of owed alerts";
constexpr std::string_view kChannels = "a sequence of channel names";
constexpr std::string_view kAlertKind = "`down`, `online` or `reminder`";
constexpr std::string_view kCycleTrail = "struct CycleTrail";
constexpr std::string_view kSeconds = "an unsigned 64-bit integer";

// Keep in step with kAlertKind, which lists the same three words for the message.
bool is_owed_kind(std::string_view kind) {
  return kind == "down" || kind == "online" || kind == "reminder";
}

// How a value that is not the expected one is named in a message.
std::string describe(const Node& n) {
  // There is no default label, so a compiler that checks switches over enums can point out a kind
  // added later. The return after the switch covers a value outside the enumerators.
  switch (n.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::integer:
      // Shows the number by its text, not by a converted value, so one too large for any integer
      // type can still be named.
      return fmt::format("integer `{}`", n.text);
    case Node::Kind::floating:
      return fmt::format("floating point `{}`", n.text);
    case Node::Kind::string:
      return "string " + json_string(n.text);
    case Node::Kind::object:
      return "map";
    case Node::Kind::array:
      return "sequence";
  }
  return "value";
}

// Turns the positioned tree into records; every error names the place in the
// text where the reader found the problem.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  // Accepts the file as an object or as an array of one element, the URL map. Only the object form
  // can carry the cycles' trail, which is optional; the URL map is required in both. Members with
  // other names are skipped without an error.
  Result<StateFile> state_file(const Node& n) const {
    std::optional<std::map<std::string, UrlState>> urls;
    std::optional<CycleTrail> cycles;
    if (n.kind == Node::Kind::object) {
      for (const Member& m : n.members) {
        std::optional<Error> err;
        if (m.name == "urls") {
          err = set_once(urls, m, &Decoder::url_map);
        } else if (m.name == "cycles") {
          err = set_once(cycles, m, &Decoder::cycle_trail);
        }
        if (err) {
          return std::move(*err);
        }
      }
      if (!urls) {
        return missing("urls", n);
      }
    } else if (n.kind == Node::Kind::array) {
      // The element is read before the length is checked, so in an array of two a fault in the
      // first is reported rather than the length. An empty array leaves the slot unset and fails
      // on its length, which is why the slot is filled whenever the end is reached.
      if (auto err = set_element(urls, n, 0, &Decoder::url_map)) {
        return std::move(*err);
      }
      if (n.elements.size() != 1) {
        return invalid_length(n, "struct StateFile with 1 element");
      }
    } else {
      return invalid_type(n, kStateFile);
    }
    return StateFile{std::move(*urls), cycles};
  }

 private:
  Result<std::map<std::string, UrlState>> url_map(const Node& n) const {
    if (n.kind != Node::Kind::object) {
      return invalid_type(n, kMap);
    }
    std::map<std::string, UrlState> urls;
    for (const Member& m : n.members) {
      // Each value is decoded even when a later one replaces it, so a broken entry fails the file
      // although its URL is repeated further on.
      auto state = url_state(m.value);
      if (!state) {
        return std::move(state).error();
      }
      urls.insert_or_assign(m.name, std::move(*state));  // a repeated URL: the later wins
    }
    return urls;
  }

  // Both written forms fill the same Fields. Both helpers return without an error only when
  // online, last_checked and last_detail are set, and the dereferences below depend on that.
  Result<UrlState> url_state(const Node& n) const {
    Fields f;
    if (n.kind == Node::Kind::object) {
      if (auto err = url_state_members(n, f)) {
        return std::move(*err);
      }
    } else if (n.kind == Node::Kind::array) {
      if (auto err = url_state_elements(n, f)) {
        return std::move(*err);
      }
    } else {
      return invalid_type(n, kUrlState);
    }
    // The values are matched to the members of UrlState by position, so their order here must
    // follow its declaration. An absent owed list becomes an empty one, while the other optional
    // fields stay unset.
    return UrlState{*f.online,
                    *f.last_checked,
                    std::move(*f.last_detail),
                    f.failures,
                    f.down_since,
                    f.last_alert,
                    f.cert_warned,
                    f.recent,
                    f.slow_ms,
                    std::move(f.owed).value_or(std::vector<OwedAlert>{})};
  }

  // Slots for one record while it is read. They are optional even for required fields, since an
  // empty slot is how a missing field is noticed and a filled one how a repeated field is.
  struct Fields {
    std::optional<bool> online;
    std::optional<UtcTime> last_checked;
    std::optional<std::string> last_detail;
    std::optional<std::uint32_t> failures;
    std::optional<UtcTime> down_since;
    std::optional<UtcTime> last_alert;
    std::optional<CertWarned> cert_warned;
    std::optional<std::string> recent;
    std::optional<std::uint32_t> slow_ms;
    std::optional<std::vector<OwedAlert>> owed;
  };

  // The alert policy's members and slowness; optional, but exactly typed
  // when present.
  std::optional<Error> policy_member(const Member& m, Fields& f) const {
    if (m.name == "failures") {
      // Leaving a member out is allowed, writing it as null is not: count() then fails with
      // "invalid type: null".
      return set_once(f.failures, m, &Decoder::count);
    }
    if (m.name == "down_since") {
      return set_once(f.down_since, m, &Decoder::date_time);
    }
    if (m.name == "last_alert") {
      return set_once(f.last_alert, m, &Decoder::date_time);
    }
    if (m.name == "recent") {
      return set_once(f.recent, m, &Decoder::recent);
    }
    if (m.name == "slow_ms") {
      return set_once(f.slow_ms, m, &Decoder::count);
    }
    if (m.name == "owed") {
      return set_once(f.owed, m, &Decoder::owed_list);
    }
    // An unknown name is no error, so a file with members this code does not know still loads.
    return std::nullopt;
  }

  std::optional<Error> url_state_members(const Node& n, Fields& f) const {
    for (const Member& m : n.members) {
      std::optional<Error> err;
      if (m.name == "online") {
        err = set_once(f.online, m, &Decoder::boolean);
      } else if (m.name == "last_checked") {
        err = set_once(f.last_checked, m, &Decoder::date_time);
      } else if (m.name == "last_detail") {
        err = set_once(f.last_detail, m, &Decoder::string);
      } else if (m.name == "cert_warned") {
        err = set_once(f.cert_warned, m, &Decoder::cert_warned);
      } else {
        // Whatever is not handled above goes on to policy_member(), which also lets unknown names
        // pass.
        err = policy_member(m, f);
      }
      if (err) {
        return err;
      }
    }
    // Checked only after all members are read, because they may come in any order. With several
    // missing, the first in this sequence is the one reported.
    if (!f.online) {
      return missing("online", n);
    }
    if (!f.last_checked) {
      return missing("last_checked", n);
    }
    if (!f.last_detail) {
      return missing("last_detail", n);
    }
    return std::nullopt;
  }

  // The array form has exactly three elements in a fixed order and none of the optional fields.
  // With two elements the third slot stays empty and the length check reports it; with three, each
  // slot has been filled by then.
  std::optional<Error> url_state_elements(const Node& n, Fields& f) const {
    if (auto err = set_element(f.online, n, 0, &Decoder::boolean)) {
      return err;
    }
    if (auto err = set_element(f.last_checked, n, 1, &Decoder::date_time)) {
      return err;
    }
    if (auto err = set_element(f.last_detail, n, 2, &Decoder::string)) {
      return err;
    }
    if (n.elements.size() != 3) {
      return invalid_length(n, "struct UrlState with 3 elements");
    }
    return std::nullopt;
  }

  Result<bool> boolean(const Node& n) const {
    if (n.kind != Node::Kind::boolean) {
      return invalid_type(n, kBoolean);
    }
    return n.boolean;
  }

  Result<std::string> string(const Node& n) const {
    if (n.kind != Node::Kind::string) {
      return invalid_type(n, kString);
    }
    return n.text;
  }

  Result<std::uint32_t> count(const Node& n) const {
    return unsigned_integer<std::uint32_t>(n, kCount);
  }

  // Converts the integer's text and demands that all of it is used. For 32 bits, 4294967295 is
  // read and 4294967296 is out of range; a minus sign is refused as well, since from_chars takes
  // none for unsigned types. These are errors of value, while 1.5 or "3" is an error of type.
  template <typename T>
  Result<T> unsigned_integer(const Node& n, std::string_view expected) const {
    if (n.kind != Node::Kind::integer) {
      return invalid_type(n, expected);
    }
    T value = 0;
    const char* end = n.text.data() + n.text.size();
    const auto [stop, ec] = std::from_chars(n.text.data(), end, value);
    if (ec != std::errc{} || stop != end) {
      return at(fmt::format("invalid value: {}, expected {}", describe(n), expected), n.at);
    }
    return value;
  }

  Result<std::string> recent(const Node& n) const {
    if (n.kind != Node::Kind::string) {
      return invalid_type(n, kRecent);
    }
    // An empty string passes: it is short enough and holds no other character. The limit is
    // inclusive, so 255 cycles are read and 256 refused.
    if (n.text.size() > kMaxRecent || n.text.find_first_not_of("DU") != std::string::npos) {
      return at(fmt::format("invalid value: {}, expected {}", describe(n), kRecent), n.at);
    }
    return n.text;
  }

  Result<UtcTime> date_time(const Node& n) const {
    if (n.kind != Node::Kind::string) {
      return invalid_type(n, kDateTime);
    }
    // The kind is right by now, so text that does not parse as a time is reported as an invalid
    // value and not as an invalid type.
    if (auto t = parse_rfc3339(n.text)) {
      return *t;
    }
    return at(fmt::format("invalid value: {}, expected {}", describe(n), kDateTime), n.at);
  }

  // What was warned about an expiring certificate: an object only, both
  // members required.
  Result<CertWarned> cert_warned(const Node& n) const {
    if (n.kind != Node::Kind::object) {
      return invalid_type(n, kCertWarned);
    }
    std::optional<UtcTime> not_after;
    std::optional<CertStage> stage;
    for (const Member& m : n.members) {
      std::optional<Error> err;
      if (m.name == "not_after") {
        err = set_once(not_after, m, &Decoder::date_time);
      } else if (m.name == "stage") {
        err = set_once(stage, m, &Decoder::cert_stage);
      }
      if (err) {
        return std::move(*err);
      }
    }
    if (!not_after) {
      return missing("not_after", n);
    }
    if (!stage) {
      return missing("stage", n);
    }
    return CertWarned{*not_after, *stage};
  }

  Result<CertStage> cert_stage(const Node& n) const {
    if (n.kind != Node::Kind::string) {
      return invalid_type(n, kString);
    }
    if (n.text == stage_name(CertStage::window)) {
      return CertStage::window;
    }
    if (n.text == stage_name(CertStage::last_day)) {
      return CertStage::last_day;
    }
    return at(
        fmt::format("unknown variant {}, expected `window` or `last_day`", json_string(n.text)),
        n.at);
  }

  Result<std::vector<OwedAlert>> owed_list(const Node& n) const {
    if (n.kind != Node::Kind::array) {
      return invalid_type(n, kOwedList);
    }
    std::vector<OwedAlert> owed;
    for (const Node& element : n.elements) {
      // Elements are decoded before the list is shortened, so a broken alert fails the file even
      // if it would have been dropped.
      Result<OwedAlert> alert = owed_alert(element);
      if (!alert) {
        return std::move(alert).error();
      }
      owed.push_back(std::move(*alert));
    }
    // Keeps the last kMostOwedAlerts entries in their order: with two too many, the first two go.
    // The cast is there because iterators are moved by signed distances.
    if (owed.size() > kMostOwedAlerts) {
      owed.erase(owed.begin(), owed.end() - static_cast<std::ptrdiff_t>(kMostOwedAlerts));
    }
    return owed;
  }

  // An owed alert: an object only; all members but down_since required.
  Result<OwedAlert> owed_alert(const Node& n) const {
    if (n.kind != Node::Kind::object) {
      return invalid_type(n, kOwedAlert);
    }
    // Local slots for the members, as in Fields. Only down_since may still be empty at the end.
    std::optional<std::string> kind;
    std::optional<std::vector<std::string>> channels;
    std::optional<UtcTime> detected;
    std::optional<std::string> detail;
    std::optional<UtcTime> down_since;
    for (const Member& m : n.members) {
      std::optional<Error> err;
      if (m.name == "kind") {
        err = set_once(kind, m, &Decoder::owed_kind);
      } else if (m.name == "channels") {
        err = set_once(channels, m, &Decoder::channel_list);
      } else if (m.name == "detected") {
        err = set_once(detected, m, &Decoder::date_time);
      } else if (m.name == "detail") {
        err = set_once(detail, m, &Decoder::string);
      } else if (m.name == "down_since") {
        err = set_once(down_since, m, &Decoder::date_time);
      }
      if (err) {
        return std::move(*err);
      }
    }
    // Reports the first missing member in the order listed here. Once the loop has passed, the
    // four dereferences below are valid.
    for (const auto& [present, name] :
         {std::pair{kind.has_value(), "kind"}, std::pair{channels.has_value(), "channels"},
          std::pair{detected.has_value(), "detected"}, std::pair{detail.has_value(), "detail"}}) {
      if (!present) {
        return missing(name, n);
      }
    }
    return OwedAlert{std::move(*kind), std::move(*channels), *detected, std::move(*detail),
                     down_since};
  }

  // The cycles' trail: an object only; its three times required.
  Result<CycleTrail> cycle_trail(const Node& n) const {
    if (n.kind != Node::Kind::object) {
      return invalid_type(n, kCycleTrail);
    }
    std::optional<UtcTime> run_since;
    std::optional<UtcTime> last_start;
    std::optional<UtcTime> last_end;
    // Members that are optional in the trail are read straight into it. The three times and the
    // gap count are plain values there, so they need slots of their own to show whether they were
    // present.
    CycleTrail trail;
    std::optional<std::uint32_t> gaps;
    for (const Member& m : n.members) {
      std::optional<Error> err;
      if (m.name == "run_since") {
        err = set_once(run_since, m, &Decoder::date_time);
      } else if (m.name == "last_start") {
        err = set_once(last_start, m, &Decoder::date_time);
      } else if (m.name == "last_end") {
        err = set_once(last_end, m, &Decoder::date_time);
      } else if (m.name == "last_full") {
        err = set_once(trail.last_full, m, &Decoder::date_time);
      } else if (m.name == "offline_since") {
        err = set_once(trail.offline_since, m, &Decoder::date_time);
      } else if (m.name == "gaps_in_a_row") {
        err = set_once(gaps, m, &Decoder::count);
      } else if (m.name == "period_seconds") {
        err = set_once(trail.period_seconds, m, &Decoder::seconds);
      }
      if (err) {
        return std::move(*err);
      }
    }
    for (const auto& [present, name] : {std::pair{run_since.has_value(), "run_since"},
                                        std::pair{last_start.has_value(), "last_start"},
                                        std::pair{last_end.has_value(), "last_end"}}) {
      if (!present) {
        return missing(name, n);
      }
    }
    trail.run_since = *run_since;
    trail.last_start = *last_start;
    trail.last_end = *last_end;
    // Without the member the count starts at 0.
    trail.gaps_in_a_row = gaps.value_or(0);
    return trail;
  }

  Result<std::uint64_t> seconds(const Node& n) const {
    return unsigned_integer<std::uint64_t>(n, kSeconds);
  }

  Result<std::string> owed_kind(const Node& n) const {
    if (n.kind != Node::Kind::string) {
      return invalid_type(n, kString);
    }
    if (!is_owed_kind(n.text)) {
      return at(fmt::format("unknown variant {}, expected {}", json_string(n.text), kAlertKind),
                n.at);
    }
    return n.text;
  }

  Result<std::vector<std::string>> channel_list(const Node& n) const {
    // An empty array is refused with the same type error: an alert must be owed to at least one
    // channel.
    if (n.kind != Node::Kind::array || n.elements.empty()) {
      return invalid_type(n, kChannels);
    }
    std::vector<std::string> names;
    for (const Node& element : n.elements) {
      if (element.kind != Node::Kind::string) {
        return invalid_type(element, kString);
      }
      // Any name reads: an alert owed to a channel that is no longer set up
      // is dropped by the cycle, as for one taken out of the settings.
      if (element.text.empty()) {
        return at("invalid value: string \"\", expected a channel name", element.at);
      }
      // A repeated name is dropped without an error and the first place is kept, so mail, webhook,
      // mail gives mail, webhook.
      if (std::ranges::find(names, element.text) == names.end()) {
        names.push_back(element.text);
      }
    }
    return names;
  }

  // The shape shared by the readers that set_once() and set_element() take: a const member
  // function from a node to a Result. A new reader has to have this signature to be passed to
  // them.
  template <typename T>
  using Reader = Result<T> (Decoder::*)(const Node&) const;

  // Reads a record's member into its slot, refusing a second one.
  template <typename T>
  std::optional<Error> set_once(std::optional<T>& slot, const Member& m, Reader<T> read) const {
    // Tested before the value is read, so a second member is refused as a duplicate even if its
    // value is faulty. The position is the end of its name.
    if (slot) {
      return at(fmt::format("duplicate field `{}`", m.name), m.name_end);
    }
    return set(slot, m.value, read);
  }

  // Reads element `index` of a record written as an array, if it is there.
  template <typename T>
  std::optional<Error> set_element(std::optional<T>& slot, const Node& array, std::size_t index,
                                   Reader<T> read) const {
    // No error here: the slot stays empty, and the caller has to check the array's length
    // afterwards.
    if (index >= array.elements.size()) {
      return std::nullopt;
    }
    return set(slot, array.elements[index], read);
  }

  template <typename T>
  std::optional<Error> set(std::optional<T>& slot, const Node& n, Reader<T> read) const {
    // The one place where a reader is called for a slot. On failure the slot keeps what it had and
    // the error goes up as it is, already with its position.
    Result<T> value = (this->*read)(n);
    if (!value) {
      return std::move(value).error();
    }
    slot = std::move(*value);
    return std::nullopt;
  }

  // Every message made in this class passes through here and gets its position from the offset and
  // the text. The offset must therefore belong to that same text.
  [[nodiscard]] Error at(std::string message, std::size_t consumed) const {
    return Error(std::move(message) + json_tree::position_suffix(text_, consumed));
  }
  [[nodiscard]] Error missing(std::string_view field, const Node& record) const {
    // A missing field has no place of its own, so the end of the record is named, where the reader
    // could know that it was not coming.
    return at(fmt::format("missing field `{}`", field), record.end);
  }
  [[nodiscard]] Error invalid_type(const Node& n, std::string_view expected) const {
    return at(fmt::format("invalid type: {}, expected {}", describe(n), expected), n.at);
  }
  [[nodiscard]] Error invalid_length(const Node& n, std::string_view expected) const {
    // The end of the array is the place here too, since the number of elements is known only
    // there.
    return at(fmt::format("invalid length {}, expected {}", n.elements.size(), expected), n.end);
  }

  // A view, not a copy: the text has to outlive the Decoder.
  std::string_view text_;
};

}  // namespace

// The tree must have been parsed from this very text, or the positions in messages would point to
// the wrong place. The Decoder lives only for this call.
Result<StateFile> decode_state(std::string_view text, const json_tree::Node& root) {
  return Decoder(text).state_file(root);
}

}  // namespace siteward
