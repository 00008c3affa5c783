#pragma once

#include <span>
#include <string_view>

namespace siteward {

// The variables every channel of the registry (channel_registry.h) reads,
// in its order: mail's SMTP_* first. A settings line of the target file
// sets one of these.
[[nodiscard]] std::span<const std::string_view> channel_setting_names();

}  // namespace siteward
