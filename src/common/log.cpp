#include "common/log.h"

#include <cstdio>

namespace siteward::log {

// Provisional: prints the program's own messages; the filter comes later.
void init() {}

bool enabled(std::string_view target, Level level) {
  return target == kOwnTarget && level <= Level::info;
}

void write(std::string_view target, Level level, std::string_view message) {
  if (!enabled(target, level)) {
    return;
  }
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace siteward::log
