#include "cli/run_loop.h"

namespace siteward {

// Provisional until the check cycle exists.
asio::awaitable<Result<void>> run_loop(const Args& /*args*/) { co_return Result<void>{}; }

}  // namespace siteward
