#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "common/error.h"
#include "common/time.h"

namespace siteward {

// What is remembered about one URL.
struct UrlState {
  bool online = false;
  UtcTime last_checked;
  std::string last_detail;
};

// The whole remembered state, ordered by the bytes of the URL.
struct StateFile {
  std::map<std::string, UrlState> urls;
};

}  // namespace siteward
