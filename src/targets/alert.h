#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "targets/config.h"

namespace siteward {

// Checks the fields collected for one alert of `url` and builds it. `kind` is
// "down" or "online"; it appears in messages and picks the default body.
// Returns the alert; nothing when it has no subject and is not `required`;
// or an error with a single message naming what is missing. `subject` and
// `to` are taken over. `body` is the body's lines joined by line feeds.
[[nodiscard]] Result<std::optional<AlertConfig>> build_alert(std::string_view url,
                                                             std::string_view kind,
                                                             std::optional<std::string> subject,
                                                             std::optional<std::string> to,
                                                             std::string_view body, bool required);

}  // namespace siteward
