#pragma once

#include <cstdint>
#include <filesystem>

namespace siteward {

// The parsed command line; read-only after start-up.
struct Args {
  std::filesystem::path config = "urls.md";
  std::uint64_t interval_seconds = 300;
  std::uint64_t timeout_seconds = 10;
  std::uint8_t retries = 2;
  std::filesystem::path state = ".monitor-state.json";
  bool once = false;
  bool dry_run = false;
};

}  // namespace siteward
