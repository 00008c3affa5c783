/*
 * Turns a StateFile into JSON text and back, and moves that text to and from disk. Loading goes
 * from read_state_text through parse_state, which builds a positioned tree and has decode_state
 * check it; saving renders the whole text first and then replaces the file. The render functions
 * append to one string and must run in file order, since each optional part begins with the comma
 * that ends the part before it. Separate helpers pull times later than a given `now` back to it.
 */
#include "state/state_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "state/json_tree.h"
#include "state/state_decoder.h"

namespace siteward {
namespace {

// The quotes are part of the result, so callers insert it as a finished JSON value.
std::string date_time_string(UtcTime t) {
  return fmt::format("\"{}\"", format_rfc3339(t, UtcOffset::zulu));
}

// The record's member for certificate warnings, after its last member.
void render_cert_warned(std::string& out, const CertWarned& warned) {
  // Starts with the comma for the member before it and ends without a newline, so that either
  // another member or the closing brace can follow.
  out += fmt::format(
      ",\n"
      "      \"cert_warned\": {{\n"
      "        \"not_after\": \"{}\",\n"
      "        \"stage\": \"{}\"\n"
      "      }}",
      format_rfc3339(warned.not_after, UtcOffset::zulu), stage_name(warned.stage));
}

// The record's alerts still owed to some channel, after its other members.
void render_owed(std::string& out, const std::vector<OwedAlert>& owed) {
  // Called only for a non-empty list. Each alert needs at least one channel: with none, `[]` would
  // be written, which the reader refuses.
  out += ",\n      \"owed\": [";
  const char* separator = "\n";
  for (const OwedAlert& alert : owed) {
    std::string channels;
    for (const std::string& channel : alert.channels) {
      // Testing for an empty string finds the first channel reliably, because json_string yields
      // at least the two quotes. Mail and webhook become `"mail", "webhook"`.
      channels += (channels.empty() ? "" : ", ") + json_string(channel);
    }
    // The object is left open here so that down_since can still join it; the brace comes after
    // that.
    out += fmt::format(
        "{}        {{\n"
        "          \"kind\": {},\n"
        "          \"channels\": [{}],\n"
        "          \"detected\": {},\n"
        "          \"detail\": {}",
        separator, json_string(alert.kind), channels, date_time_string(alert.detected),
        json_string(alert.detail));
    if (alert.down_since) {
      out += fmt::format(",\n          \"down_since\": {}", date_time_string(*alert.down_since));
    }
    out += "\n        }";
    separator = ",\n";
  }
  out += "\n      ]";
}

void render_entry(std::string& out, const std::string& url, const UrlState& s) {
  out += fmt::format(
      "    {}: {{\n"
      "      \"online\": {},\n"
      "      \"last_checked\": {},\n"
      "      \"last_detail\": {}",
      json_string(url), s.online, date_time_string(s.last_checked), json_string(s.last_detail));
  // `value` goes in unchanged and must already be JSON: digits, or a string that has its quotes.
  const auto member = [&out](std::string_view name, const std::string& value) {
    out += fmt::format(",\n      \"{}\": {}", name, value);
  };
  // Tests presence, not the number: a count of 0 is written and stays distinct from no count.
  if (s.failures) {
    member("failures", std::to_string(*s.failures));
  }
  if (s.down_since) {
    member("down_since", date_time_string(*s.down_since));
  }
  if (s.last_alert) {
    member("last_alert", date_time_string(*s.last_alert));
  }
  if (s.recent) {
    member("recent", json_string(*s.recent));
  }
  if (s.slow_ms) {
    member("slow_ms", std::to_string(*s.slow_ms));
  }
  if (s.cert_warned) {
    render_cert_warned(out, *s.cert_warned);
  }
  if (!s.owed.empty()) {
    render_owed(out, s.owed);
  }
  out += "\n    }";
}

// The cycles' trail, after the records.
void render_cycles(std::string& out, const CycleTrail& trail) {
  out += fmt::format(
      ",\n"
      "  \"cycles\": {{\n"
      "    \"run_since\": {},\n"
      "    \"last_start\": {},\n"
      "    \"last_end\": {}",
      date_time_string(trail.run_since), date_time_string(trail.last_start),
      date_time_string(trail.last_end));
  if (trail.last_full) {
    out += fmt::format(",\n    \"last_full\": {}", date_time_string(*trail.last_full));
  }
  if (trail.offline_since) {
    out += fmt::format(",\n    \"offline_since\": {}", date_time_string(*trail.offline_since));
  }
  // A plain count, not an optional, and left out when it is 0.
  if (trail.gaps_in_a_row > 0) {
    out += fmt::format(",\n    \"gaps_in_a_row\": {}", trail.gaps_in_a_row);
  }
  if (trail.period_seconds) {
    out += fmt::format(",\n    \"period_seconds\": {}", *trail.period_seconds);
  }
  out += "\n  }";
}

}  // namespace

Result<StateFile> parse_state(std::string_view text) {
  auto tree = json_tree::parse(text);
  if (!tree) {
    return std::move(tree).error();
  }
  return decode_state(text, *tree);
}

// With no URLs and no cycles the result is `{`, `"urls": {}` and `}` on three lines, with no
// newline at the end.
std::string render_state(const StateFile& state) {
  std::string out = "{\n  \"urls\": {";
  const char* separator = "\n";
  for (const auto& [url, s] : state.urls) {
    out += separator;
    render_entry(out, url, s);
    separator = ",\n";
  }
  out += state.urls.empty() ? "}" : "\n  }";
  if (state.cycles) {
    render_cycles(out, *state.cycles);
  }
  out += "\n}";
  return out;
}

Result<std::optional<std::string>> read_state_text(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::optional<std::string>();
  }
  auto text = read_utf8_file(path);
  if (!text) {
    return std::move(text).error().context(
        fmt::format("failed to read state file {}", path.string()));
  }
  return std::optional<std::string>(std::move(*text));
}

Result<StateFile> load_state(const std::filesystem::path& path) {
  auto text = read_state_text(path);
  if (!text) {
    return std::move(text).error();
  }
  // `text` is the Result, checked above; `*text` is the optional inside it, empty when there was
  // no file to read.
  if (!*text) {
    return StateFile{};  // no file yet: the state of a program that has never saved
  }
  auto state = parse_state(**text);
  if (!state) {
    return std::move(state).error().context(fmt::format("failed to parse {}", path.string()));
  }
  return state;
}

namespace {

void bring_back(UtcTime& t, UtcTime now) { t = std::min(t, now); }

// An absent time stays absent; only one that is set and later than `now` changes.
void bring_back(std::optional<UtcTime>& t, UtcTime now) {
  if (t && *t > now) {
    t = now;
  }
}

}  // namespace

// With `now` at 07:00, a last_checked of 08:00 becomes 07:00 and a down_since of 06:00 stays.
// Times that were in order remain so, though they may become equal. cert_warned.not_after is left
// alone, since a certificate's end normally lies ahead.
void bring_back_future_times(UrlState& record, UtcTime now) {
  bring_back(record.last_checked, now);
  bring_back(record.down_since, now);
  bring_back(record.last_alert, now);
  for (OwedAlert& alert : record.owed) {
    bring_back(alert.detected, now);
    bring_back(alert.down_since, now);
  }
}

void bring_back_future_times(CycleTrail& trail, UtcTime now) {
  // Goes through pointers so that the trail's own members change, not copies of them.
  for (UtcTime* t : {&trail.run_since, &trail.last_start, &trail.last_end}) {
    bring_back(*t, now);
  }
  bring_back(trail.last_full, now);
  bring_back(trail.offline_since, now);
}

Result<void> save_state(const std::filesystem::path& path, const StateFile& state,
                        const WriteBytes& write_bytes) {
  // The text is complete in memory before the file is touched.
  auto written = replace_file_durably(path, render_state(state), write_bytes);
  if (!written) {
    return std::move(written).error().context(fmt::format("failed to write {}", path.string()));
  }
  return {};
}

}  // namespace siteward
