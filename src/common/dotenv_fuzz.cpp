// libFuzzer target for the ".env" reader: any text must parse without a
// crash, a sanitizer report or an entry without a key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const siteward::EnvLookup environment =
      [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") {
      return std::string("/home/fuzz");
    }
    return std::nullopt;
  };
  const auto entries = siteward::parse_dotenv(text, environment);
  for (const auto& entry : entries) {
    if (entry.key.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
