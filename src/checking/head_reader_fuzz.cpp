// libFuzzer target for the reader of response heads: any lines a server can
// send must be read without a crash or a sanitizer report, and what it
// decides must hold together. The first byte says whether the request stops
// at its final head (GET) or reads on (HEAD); the rest is split into lines
// after each line feed, as curl hands them over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "checking/head_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  siteward::HeadReader reader;
  reader.stop_at_final_head = (data[0] & 1U) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? end : end + 1);
    rest.remove_prefix(line.size());
    const bool go_on = reader.take(line);
    // A status is three digits; a final one is no 1xx.
    if (reader.status && *reader.status > 999) {
      __builtin_trap();
    }
    if (reader.final_status && (*reader.final_status < 200 || *reader.final_status > 999)) {
      __builtin_trap();
    }
    if (!go_on) {
      // Only a GET stops, and only at the blank line that ends a final head.
      if (!reader.stop_at_final_head || !reader.final_status ||
          reader.final_status != reader.status || (line != "\n" && line != "\r\n")) {
        __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
