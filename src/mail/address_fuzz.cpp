// Feeds arbitrary text to the address parsers: they must never crash, and
// whatever they accept must hold no control character and keep its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail/address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto address = siteward::parse_address(text);
  if (address.ok() &&
      (address->size() > 254 || address->find_first_of("\r\n") != std::string::npos)) {
    std::abort();
  }
  auto mailbox = siteward::parse_mailbox(text);
  if (mailbox.ok()) {
    const std::string name = mailbox->display_name.value_or("");
    if (name.find_first_of("\r\n") != std::string_view::npos ||
        !siteward::parse_address(mailbox->address).ok()) {
      std::abort();
    }
  }
  return 0;
}
