#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "targets/response_check.h"

namespace siteward {

// Follows the response heads of one request as curl hands over their lines
// (each with its line end). Only a final head decides the request: 1xx heads
// and redirects that curl goes on to follow do not, nor the reply of a proxy
// to CONNECT.
struct HeadReader {
  // The transfer whose heads these are; without one every status line is
  // taken as the origin's.
  CURL* easy = nullptr;
  bool stop_at_final_head = false;
  // The target's check, when it has one: a redirect it lists is the answer,
  // not followed; and when it reads the body, a final head with a status it
  // does not accept stops the transfer, since no body can make that up.
  const ResponseCheck* check = nullptr;
  // Set when take() stopped the transfer at the final head.
  bool stopped = false;
  std::optional<unsigned> status;
  bool has_location = false;
  std::optional<unsigned> final_status;
  // The URLs whose servers answered with a head, in the order they did:
  // the one requested, then each redirect's target that was followed.
  std::vector<std::string> hops;

  // Returns false to make curl abort the transfer.
  bool take(std::string_view line);

  // A "Location:" header with a value; curl follows nothing else.
  static bool is_location(std::string_view line);

 private:
  void start_head(std::string_view line);
  [[nodiscard]] bool is_origin_status(unsigned code) const;
  [[nodiscard]] bool follows(unsigned code) const;
  [[nodiscard]] bool wants_body_of(unsigned code) const;
  bool end_head();
};

}  // namespace siteward
