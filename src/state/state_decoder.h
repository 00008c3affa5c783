#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "state/json_tree.h"
#include "state/state_file.h"

namespace siteward {

// The state file from its positioned tree (json_tree.h), read strictly:
// every error names the place in `text`, the file's whole text, where the
// reader found the problem, as parse_state documents.
[[nodiscard]] Result<StateFile> decode_state(std::string_view text, const json_tree::Node& root);

// How the file spells a certificate stage: "window" or "last_day".
[[nodiscard]] std::string_view stage_name(CertStage stage);

// A JSON string literal for `text`, escaped the way the file is written.
[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace siteward
