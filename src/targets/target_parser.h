#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "targets/config.h"

namespace siteward {

// The value of `line` as the field `key` ("url", "Subject", ...), trimmed,
// or nothing when `line` is not that field. `line` is trimmed and may start
// with one "- "; the key before the first ":" must equal `key` exactly, apart
// from the case of ASCII letters. The value may be empty: whether an empty
// value still makes a field line is the caller's rule.
[[nodiscard]] std::optional<std::string_view> field_value(std::string_view line,
                                                          std::string_view key);

// Reads the entries of a target file's text (entries are cut at lines that
// begin with "---") into targets, in file order. Entries without a url are
// skipped; the first entry whose alerts are incomplete is an error, its
// message followed by where the entry is, "(urls.md line 12)", with the line
// that looks meant as the missing field and a hint where there is one:
// "(urls.md line 14: did you mean 'Subject:' for 'Subjcet:'?)". `source`
// names the file in that place. A Status list or a Slow threshold that
// does not read is an error naming the URL and the field's line: "invalid
// Status field for u (urls.md line 9: '2xx' is not a status from 100 to
// 599)". Settings lines are not applied here.
[[nodiscard]] Result<std::vector<MonitorTarget>> parse_targets(std::string_view text,
                                                               std::string_view source = {});

}  // namespace siteward
