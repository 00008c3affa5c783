#pragma once

#include <string>

#include "report/snapshot.h"

// The status page: one self-contained HTML5 document (styles inline, no
// script, no outside resource) that shows a snapshot to people.
namespace siteward {

// The page for `snapshot`: a banner (all up, or how many are down, and when
// it was made), a row per target (down ones first, then in file order) with
// its state, uptime, 90 daily bars and a response-time graph of the last
// 24 hours, and the incidents of the last 30 days. Every outside text goes
// through escape_html; a URL is a link only when it is an http(s) one.
[[nodiscard]] std::string render_status_page(const Snapshot& snapshot);

// The same page in `page`, in place of what it held, in the memory it holds:
// the megabytes of a large page cost more to touch first than to write.
void render_status_page_into(std::string& page, const Snapshot& snapshot);

}  // namespace siteward
