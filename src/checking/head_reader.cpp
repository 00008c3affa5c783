#include "checking/head_reader.h"

#include <string>

#include "common/text.h"

namespace siteward {

bool HeadReader::take(std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    start_head(line);
  } else if (line == "\r\n" || line == "\n") {
    return end_head();
  } else if (is_location(line)) {
    has_location = true;
  }
  return true;
}

bool HeadReader::is_location(std::string_view line) {
  constexpr std::string_view kName = "location:";
  return line.size() > kName.size() && starts_with_ascii_nocase(line, kName) &&
         line.substr(kName.size()).find_first_not_of(" \t\r\n") != std::string_view::npos;
}

void HeadReader::start_head(std::string_view line) {
  status.reset();
  has_location = false;
  const auto space = line.find(' ');
  if (space != std::string_view::npos && line.size() >= space + 4) {
    const auto digits = line.substr(space + 1, 3);
    if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
      status = static_cast<unsigned>(std::stoul(std::string(digits)));
    }
  }
}

bool HeadReader::end_head() {
  if (!status || *status < 200 || (*status >= 300 && *status < 400 && has_location)) {
    return true;
  }
  final_status = status;
  return !stop_at_final_head;
}

}  // namespace siteward
