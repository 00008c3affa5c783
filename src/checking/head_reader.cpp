#include "checking/head_reader.h"

#include <string>

#include "common/text.h"

namespace siteward {
namespace {

bool is_followed_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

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
  if (status && !is_origin_status(*status)) {
    status.reset();
  }
  if (status && easy != nullptr) {
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url != nullptr && (hops.empty() || hops.back() != url)) {
      hops.emplace_back(url);
    }
  }
}

// curl takes a server's status as the response code before it hands the
// status line over, but never a proxy's answer to CONNECT: that tunnel reply
// ("200 Connection established") says nothing about the site.
bool HeadReader::is_origin_status(unsigned code) const {
  if (easy == nullptr) {
    return true;
  }
  long response_code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response_code);
  return response_code == static_cast<long>(code);
}

bool HeadReader::follows(unsigned code) const {
  return is_followed_redirect(code) && (check == nullptr || !check->judges_redirect(code));
}

bool HeadReader::wants_body_of(unsigned code) const {
  return check == nullptr || !check->reads_body() || check->accepts(code);
}

// curl follows every 3xx with a location; only the redirect statuses are
// followed here, any other 3xx is judged as it stands, so the transfer is
// stopped before curl can follow it.
bool HeadReader::end_head() {
  if (!status || *status < 200) {
    return true;
  }
  const bool redirect = *status >= 300 && *status < 400 && has_location;
  if (redirect && follows(*status)) {
    return true;
  }
  final_status = status;
  stopped = stop_at_final_head || redirect || !wants_body_of(*status);
  return !stopped;
}

}  // namespace siteward
