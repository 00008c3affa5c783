// libFuzzer target for the state file reader: any bytes must be either
// rejected with a readable message or read into a state that writes out and
// reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "state/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);  // NOLINT
  const auto state = siteward::parse_state(text);
  if (!state) {
    const std::string& message = state.error().message();
    if (message.empty() || !siteward::is_valid_utf8(message)) {
      std::abort();
    }
    return 0;
  }
  const std::string written = siteward::render_state(*state);
  const auto again = siteward::parse_state(written);
  if (!again || !(*again == *state) || siteward::render_state(*again) != written) {
    std::abort();
  }
  return 0;
}
