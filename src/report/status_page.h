#pragma once

#include <cstdint>
#include <string>

#include "report/snapshot.h"

// The status page: one self-contained HTML5 document (styles inline, no
// script, no outside resource) that shows a snapshot to people.
namespace siteward {

// What the operator chooses for the page, beside what the snapshot shows.
struct PageSettings {
  std::string title = "siteward";       // in the browser's tab and atop the banner
  std::uint64_t refresh_seconds = 300;  // the browser reloads the page after this long

  bool operator==(const PageSettings&) const = default;
};

// The page for `snapshot`: a banner (all up, or how many are down, and when
// it was made), a row per target (down ones first, then in file order) with
// its state, uptime, 90 daily bars and a response-time graph of the last
// 24 hours, and the incidents of the last 30 days. Every outside text goes
// through escape_html (the title too); a URL is a link only when it is an
// http(s) one.
[[nodiscard]] std::string render_status_page(const Snapshot& snapshot,
                                             const PageSettings& settings = {});

// The same page in `page`, in place of what it held, in the memory it holds:
// the megabytes of a large page cost more to touch first than to write.
void render_status_page_into(std::string& page, const Snapshot& snapshot,
                             const PageSettings& settings = {});

}  // namespace siteward
