#pragma once

#include <cstdint>

// How many file descriptors the process may hold, and how many checks at
// once fit in them.
namespace siteward {

// Raises the soft limit on open descriptors to the hard one, which an
// unprivileged process may do, and returns the limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// How many descriptors are open now.
[[nodiscard]] std::uint64_t open_descriptors();

// The number of checks at once, at most `jobs` and at least 1, whose
// connections, name lookups and pooled idle connections fit in `limit`
// descriptors beside the `open` ones and a reserve for the mail, state and
// metrics files.
[[nodiscard]] unsigned jobs_within(unsigned jobs, std::uint64_t limit, std::uint64_t open);

}  // namespace siteward
