#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "cli/args.h"
#include "common/error.h"

namespace siteward {

// Builds the asynchronous runtime; may throw when the system refuses it.
using RuntimeFactory = std::function<std::unique_ptr<asio::io_context>()>;

// The runtime of the real program: one io_context, driven by the main thread.
[[nodiscard]] std::unique_ptr<asio::io_context> make_runtime();

// Start-up's own check of the options, made before any file or network is
// touched.
[[nodiscard]] Result<void> check_args(const Args& args);

// The paths of the options, looked at before anything is read or written: a
// history that is something other than a regular file (a device, a
// directory) or a metrics file that names the history or one of its files
// would be spoilt by the run. Fails with the usage error's message
// ("--history: /dev/null is not a regular file").
[[nodiscard]] Result<void> check_paths(const Args& args);

// Writes to a closed pipe fail with an error instead of ending the process,
// so that a lost log line is reported and the program goes on.
void ignore_broken_pipes();

// The whole program: runtime, ".env", logger, options, the interval check,
// then the run loop on the runtime. Prints help, version, usage errors and the
// final error report, and returns the exit status: 0, 1 for an error, 2 for
// a usage error, 101 when the runtime cannot be built.
[[nodiscard]] int run_program(std::span<const std::string> argv,
                              const RuntimeFactory& runtime_factory = make_runtime);

}  // namespace siteward
