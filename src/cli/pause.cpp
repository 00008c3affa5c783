#include "cli/pause.h"

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <memory>

namespace siteward {
namespace {

// asio puts a signal back to its default action when the last set holding it
// goes away; this set keeps SIGINT caught between pauses and is never waited
// on, so what it catches is dropped.
void keep_sigint_caught(const asio::any_io_executor& executor) {
  static asio::signal_set* keeper = nullptr;
  if (keeper == nullptr) {
    // Deliberately never freed: it must outlive every pause.
    keeper = new asio::signal_set(executor, SIGINT);  // NOLINT(cppcoreguidelines-owning-memory)
  }
}

// A pause longer than this is practically endless; it keeps the deadline
// within the clock's range.
constexpr std::uint64_t kMaxPauseSeconds = 100ULL * 365 * 24 * 3600;

struct Pause {
  Pause(const asio::any_io_executor& executor, std::uint64_t seconds)
      : timer(executor, std::chrono::seconds(std::min(seconds, kMaxPauseSeconds))),
        signals(executor) {}
  asio::steady_timer timer;
  asio::signal_set signals;
  bool interrupted = false;
  asio::error_code listen_error;
};

}  // namespace

asio::awaitable<Result<PauseEnd>> pause(std::uint64_t seconds) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Shared with the signal handler, which may run after this frame is gone.
  auto state = std::make_shared<Pause>(executor, seconds);
  asio::error_code ec;
  state->signals.add(SIGINT, ec);
  if (!ec) {
    state->signals.add(SIGTERM, ec);
  }
  if (ec) {
    co_return Error(ec.message()).context("failed to listen for Ctrl-C");
  }
  keep_sigint_caught(executor);
  state->signals.async_wait([state](const asio::error_code& error, int /*signal*/) {
    if (error == asio::error::operation_aborted) {
      return;
    }
    state->interrupted = !error;
    state->listen_error = error;
    state->timer.cancel();
  });
  asio::error_code timer_error;
  co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error));
  // A wait left pending on a set that listens for nothing would never
  // complete, and its handler keeps the io_context running after the loop
  // has ended: cancel it, then stop listening now.
  asio::error_code ignored;
  state->signals.cancel(ignored);
  state->signals.clear(ignored);
  if (state->listen_error) {
    co_return Error(state->listen_error.message()).context("failed to listen for Ctrl-C");
  }
  co_return state->interrupted ? PauseEnd::interrupted : PauseEnd::elapsed;
}

}  // namespace siteward
