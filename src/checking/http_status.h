#pragma once

#include <string>

namespace siteward {

// "<code> <reason phrase>", e.g. "405 Method Not Allowed"; a code without a
// known phrase reads "<code> <unknown status code>".
[[nodiscard]] std::string status_text(unsigned code);

}  // namespace siteward
