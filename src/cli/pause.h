#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>

#include "common/error.h"

namespace siteward {

enum class PauseEnd { elapsed, interrupted };

// Waits `seconds` or until SIGINT or SIGTERM arrives, whichever is first.
// Signals are listened for only while a pause lasts. From the first pause on,
// SIGINT stays caught and is dropped between pauses, so a Ctrl-C during a
// cycle neither ends the process nor counts for the next pause; SIGTERM
// outside a pause keeps its default action and ends the process.
asio::awaitable<Result<PauseEnd>> pause(std::uint64_t seconds);

}  // namespace siteward
