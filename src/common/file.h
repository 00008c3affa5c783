#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace siteward {

// The whole content of the file at `path`, byte for byte. The error is the
// operating system's text ("No such file or directory", "Is a directory").
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace siteward
