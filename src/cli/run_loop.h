#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "cli/args.h"
#include "common/error.h"

namespace siteward {

// Builds the HTTP client and runs check cycles until `--once` is done or an
// interrupt arrives during a pause. Returns the error that ends the program.
asio::awaitable<Result<void>> run_loop(asio::io_context& io, const Args& args);

}  // namespace siteward
