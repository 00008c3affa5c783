#include "targets/target_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "common/text.h"
#include "targets/alert.h"
#include "targets/channel_settings.h"
#include "targets/near_miss.h"
#include "targets/settings_lines.h"

namespace siteward {
namespace {

enum class Section { down, online };
enum class Collect { off, down_body, online_body };

// The lines of a body joined by line feeds as they come: a file of nothing
// but blank body lines must cost about its own size, not a string per line.
class BodyText {
 public:
  void add(std::string_view line) {
    if (started_) {
      text_ += '\n';
    }
    text_.append(line);
    started_ = true;
  }
  [[nodiscard]] std::string_view text() const { return text_; }

 private:
  std::string text_;
  bool started_ = false;
};

// Everything gathered for one entry; a fresh one starts every entry.
struct EntryFields {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> down_subject;
  std::optional<std::string> down_to;
  std::optional<std::string> online_subject;
  std::optional<std::string> online_to;
  std::optional<std::string> expect;
  std::optional<std::string> expect_not;
  std::optional<std::string> status;
  std::size_t status_line = 0;  // in the file, counting from 1
  std::optional<std::string> slow;
  std::size_t slow_line = 0;
  std::size_t line = 0;  // the line being read, likewise
  std::optional<std::string> webhook;
  BodyText down_body;
  BodyText online_body;
  Section section = Section::down;
  Collect collect = Collect::off;
};

enum class Field {
  url,
  online_subject,
  subject,
  online_to,
  to,
  online_body,
  body,
  expect,
  expect_not,
  status,
  slow,
  webhook
};

struct FieldKey {
  std::string_view key;
  Field field;
  bool needs_value;  // the body keys ignore whatever follows the colon
};

// Tried in this order: the first key that matches decides.
constexpr std::array<FieldKey, 12> kFieldKeys = {{
    {"url", Field::url, true},
    {"online subject", Field::online_subject, true},
    {"Subject", Field::subject, true},
    {"Online To", Field::online_to, true},
    {"To", Field::to, true},
    {"online body", Field::online_body, false},
    {"body", Field::body, false},
    {"Expect", Field::expect, true},
    {"Expect not", Field::expect_not, true},
    {"Status", Field::status, true},
    {"Slow", Field::slow, true},
    {"Webhook", Field::webhook, true},
}};

struct FieldLine {
  Field field;
  std::string_view value;
};

std::optional<FieldLine> match_field(std::string_view test_form) {
  for (const FieldKey& key : kFieldKeys) {
    const auto value = field_value(test_form, key.key);
    if (value && (!key.needs_value || !value->empty())) {
      return FieldLine{key.field, *value};
    }
  }
  return std::nullopt;
}

void apply_field(EntryFields& entry, const FieldLine& line) {
  std::string value(line.value);
  switch (line.field) {
    case Field::url:
      entry.url = std::move(value);
      break;
    case Field::online_subject:
      entry.online_subject = std::move(value);
      entry.section = Section::online;
      break;
    case Field::subject:
      entry.down_subject = std::move(value);
      entry.section = Section::down;
      break;
    case Field::online_to:
      entry.online_to = std::move(value);
      entry.section = Section::online;
      break;
    case Field::to:
      (entry.section == Section::online ? entry.online_to : entry.down_to) = std::move(value);
      break;
    case Field::online_body:
      entry.section = Section::online;
      entry.collect = Collect::online_body;
      return;
    case Field::body:
      entry.collect = entry.section == Section::online ? Collect::online_body : Collect::down_body;
      return;
    case Field::expect:
      entry.expect = std::move(value);
      break;
    case Field::expect_not:
      entry.expect_not = std::move(value);
      break;
    case Field::status:
      entry.status = std::move(value);
      entry.status_line = entry.line;
      break;
    case Field::slow:
      entry.slow = std::move(value);
      entry.slow_line = entry.line;
      break;
    case Field::webhook:
      entry.webhook = std::move(value);
      break;
  }
  entry.collect = Collect::off;
}

void collect_body_line(EntryFields& entry, std::string_view body_form) {
  if (entry.collect == Collect::down_body) {
    entry.down_body.add(body_form);
  } else if (entry.collect == Collect::online_body) {
    entry.online_body.add(body_form);
  }
}

// A heading names the entry only once, and never when it is a settings line
// written as a heading.
bool is_naming_heading(const EntryFields& entry, std::string_view test_form) {
  return !entry.name && test_form.starts_with('#') &&
         test_form.find("SMTP_") == std::string_view::npos && !is_settings_line(test_form);
}

std::string heading_text(std::string_view test_form) {
  const std::size_t first = test_form.find_first_not_of('#');
  return std::string(
      trim(test_form.substr(first == std::string_view::npos ? test_form.size() : first)));
}

void read_line(EntryFields& entry, std::string_view line) {
  const std::string_view body_form = trim_end(line);
  const std::string_view test_form = trim_start(body_form);
  if (test_form.empty()) {
    collect_body_line(entry, "");
  } else if (is_naming_heading(entry, test_form)) {
    entry.name = heading_text(test_form);
  } else if (const auto field = match_field(test_form)) {
    apply_field(entry, *field);
  } else {
    collect_body_line(entry, body_form);
  }
}

std::string join_recipients(const std::vector<std::string>& recipients) {
  return fmt::format("{}", fmt::join(recipients, ", "));
}

// Where an entry's text starts: the file's name for messages (may be empty)
// and the number of its first line, counting from 1.
struct EntryLocation {
  std::string_view source;
  std::size_t first_line = 1;
};

Error invalid_field(std::string_view key, const EntryFields& entry, std::string_view source,
                    std::size_t line, const Error& why) {
  return Error(fmt::format("invalid {} field for {} ({}{}line {}: {})", key, *entry.url, source,
                           source.empty() ? "" : " ", line, why.one_line()));
}

// The entry's Status, Expect, Expect not and Slow fields; a Status list or a
// Slow threshold that does not read is an error naming the URL and its line.
Result<ResponseCheck> response_check_of(EntryFields& entry, std::string_view source) {
  ResponseCheck check{{}, std::move(entry.expect), std::move(entry.expect_not)};
  if (entry.status) {
    auto statuses = parse_status_list(*entry.status);
    if (!statuses) {
      return invalid_field("Status", entry, source, entry.status_line, statuses.error());
    }
    check.statuses = std::move(*statuses);
  }
  if (entry.slow) {
    auto slow = parse_slow(*entry.slow);
    if (!slow) {
      return invalid_field("Slow", entry, source, entry.slow_line, slow.error());
    }
    check.slow = *slow;
  }
  return check;
}

// Turns a finished entry into a target; nothing for an entry without url.
Result<std::optional<MonitorTarget>> finish_entry(EntryFields entry) {
  if (!entry.url) {
    return std::optional<MonitorTarget>{};
  }
  const std::string& url = *entry.url;
  auto down = build_alert(url, "down", std::move(entry.down_subject), std::move(entry.down_to),
                          entry.down_body.text(), true);
  if (!down) {
    return std::move(down).error();
  }
  if (!down->has_value()) {
    return Error("required alert should always be present");
  }
  AlertConfig down_alert = std::move(**down);
  std::string online_to =
      entry.online_to ? std::move(*entry.online_to) : join_recipients(down_alert.recipients);
  auto online = build_alert(url, "online", std::move(entry.online_subject), std::move(online_to),
                            entry.online_body.text(), false);
  if (!online) {
    return std::move(online).error();
  }
  if (entry.webhook && !is_webhook_url(*entry.webhook)) {
    // The URL itself may hold a secret, so the message does not quote it.
    return Error(fmt::format("Webhook must be an http or https URL for {}", url));
  }
  std::string name = std::move(entry.name).value_or(url);
  return std::optional<MonitorTarget>{MonitorTarget{std::move(name),
                                                    url,
                                                    std::move(down_alert),
                                                    std::move(*online),
                                                    {},
                                                    std::move(entry.webhook)}};
}

// The down-alert field whose absence fails the entry, in the order in which
// build_alert looks; nothing when all are there (a To without addresses).
std::string_view missing_key(const EntryFields& entry) {
  if (!entry.down_subject) {
    return "Subject";
  }
  if (!entry.down_to) {
    return "To";
  }
  return trim(entry.down_body.text()).empty() ? "Body" : "";
}

// The number of the first line of `text` (whose first line is `first`) whose
// trimmed form `pick` accepts.
template <typename Pick>
std::optional<std::size_t> find_line(std::string_view text, std::size_t first, Pick&& pick) {
  std::optional<std::size_t> found;
  std::size_t number = first;
  for_each_line(text, [&](std::string_view line) {
    if (!found && pick(trim(line))) {
      found = number;
    }
    ++number;
  });
  return found;
}

// Where an entry that fails is, for the operator who must mend it: the first
// line that looks meant as the missing field `key`, else the line of its URL.
std::string place_of_failure(std::string_view text, const EntryLocation& where,
                             std::string_view key) {
  std::optional<std::string> hint;
  std::optional<std::size_t> line = find_line(text, where.first_line, [&](std::string_view form) {
    if (key.empty() || form.empty() || match_field(form)) {
      return false;
    }
    hint = near_miss_hint(form, key);
    return hint.has_value();
  });
  if (!line) {
    line = find_line(text, where.first_line, [](std::string_view form) {
      return !field_value(form, "url").value_or("").empty();
    });
  }
  const std::string place =
      fmt::format("{}{}line {}", where.source, where.source.empty() ? "" : " ",
                  line.value_or(where.first_line));
  return hint ? fmt::format("{}: {}", place, *hint) : place;
}

Result<std::optional<MonitorTarget>> read_entry(std::string_view text, const EntryLocation& where) {
  EntryFields entry;
  entry.line = where.first_line;
  for_each_line(text, [&entry](std::string_view line) {
    read_line(entry, line);
    ++entry.line;
  });
  const std::string key(entry.url ? missing_key(entry) : "");
  Result<ResponseCheck> check =
      entry.url ? response_check_of(entry, where.source) : Result<ResponseCheck>(ResponseCheck{});
  auto target = finish_entry(std::move(entry));
  if (!target) {
    return Error(
        fmt::format("{} ({})", target.error().message(), place_of_failure(text, where, key)));
  }
  if (!check) {
    return std::move(check).error();
  }
  if (target->has_value()) {
    (*target)->check = std::move(*check);
  }
  return target;
}

// Entries are separated by every line that begins with "---"; the three
// hyphens go, the rest of that line opens the next entry. A "---" on the very
// first line has no line feed before it and so separates nothing.
std::vector<std::string_view> split_entries(std::string_view text) {
  constexpr std::string_view kSeparator = "\n---";
  std::vector<std::string_view> entries;
  while (true) {
    const std::size_t cut = text.find(kSeparator);
    entries.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) {
      return entries;
    }
    text.remove_prefix(cut + kSeparator.size());
  }
}

}  // namespace

std::optional<std::string_view> field_value(std::string_view line, std::string_view key) {
  if (line.starts_with("- ")) {
    line.remove_prefix(2);
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !equals_ascii_nocase(line.substr(0, colon), key)) {
    return std::nullopt;
  }
  return trim(line.substr(colon + 1));
}

Result<std::vector<MonitorTarget>> parse_targets(std::string_view text, std::string_view source) {
  std::vector<MonitorTarget> targets;
  EntryLocation where{source, 1};
  for (const std::string_view entry_text : split_entries(text)) {
    auto target = read_entry(entry_text, where);
    if (!target) {
      return std::move(target).error();
    }
    if (target->has_value()) {
      targets.push_back(std::move(**target));
    }
    // The separator's line feed ends this entry's last line; its "---" line
    // is the next entry's first.
    where.first_line += static_cast<std::size_t>(std::ranges::count(entry_text, '\n')) + 1;
  }
  return targets;
}

}  // namespace siteward
