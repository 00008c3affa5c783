// libFuzzer target for the reader of the latest checks, which a damaged or
// hand-edited history hands over as any bytes: it must refuse or read them
// without a crash or a sanitizer report, and what it reads must be written
// back to the same checks.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "history/latest_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const siteward::Result<std::vector<siteward::LatestCheck>> read =
      siteward::decode_latest_checks(bytes);
  if (!read) {
    return 0;
  }
  const siteward::Result<std::vector<siteward::LatestCheck>> again =
      siteward::decode_latest_checks(siteward::encode_latest_checks(*read));
  if (!again || *again != *read) {
    __builtin_trap();
  }
  return 0;
}
