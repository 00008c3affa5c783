#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace siteward::testing {

// Runs `body` as a user without privileges and returns what it returns. Root
// reads and writes any file, so a test of a permission error run as root
// (as CI runs) hands `owned`, a folder, and all that is in it to the user
// "nobody" and runs `body` as that user in a child process. Run as anyone
// else, `body` runs here. A child that cannot drop its privileges or ends
// without an answer returns a text saying so.
[[nodiscard]] std::string run_unprivileged(const std::filesystem::path& owned,
                                           const std::function<std::string()>& body);

}  // namespace siteward::testing
