#pragma once

#include <string_view>

namespace siteward {

// The public web root certificates built into the program, as joined PEM text.
// Its source is generated at build time from Debian's copy of Mozilla's list.
std::string_view builtin_roots_pem();

}  // namespace siteward
