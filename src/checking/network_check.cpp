// The references are few and usually answer at once, so all of them are
// probed together and the first answer ends the wait: a reference that is
// itself down does not add its time limit to every cycle. Everything runs on
// one executor thread: the run's fields need no locks.
#include "checking/network_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>

namespace siteward {
namespace {

std::string failure_of(const ReferenceOutcome& reference) {
  const CheckOutcome& outcome = reference.outcome;
  return fmt::format("{} ({})", reference.url,
                     outcome.cause.empty() ? outcome.detail : outcome.cause);
}

struct ReferenceRun {
  ReferenceRun(const asio::any_io_executor& executor, std::size_t count)
      : outcomes(count),
        stops(count),
        running(count, false),
        all_done(executor, asio::steady_timer::time_point::max()) {}

  std::vector<std::optional<CheckOutcome>> outcomes;  // by reference, of the probes that ended
  bool answered = false;
  std::exception_ptr thrown;
  std::vector<asio::cancellation_signal> stops;  // one per reference, never resized
  std::vector<bool> running;
  asio::steady_timer all_done;

  void cancel_others(std::size_t self) {
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (i != self && running[i]) {
        stops[i].emit(asio::cancellation_type::terminal);
      }
    }
  }

  void ended(std::size_t self) {
    running[self] = false;
    if (std::ranges::none_of(running, [](bool r) { return r; })) {
      all_done.cancel();
    }
  }
};

asio::awaitable<void> probe_one(ReferenceRun& run, std::string_view url, std::uint8_t retries,
                                Prober& prober, std::size_t self) {
  // A cancelled probe must come back with its outcome, not an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  CheckOutcome outcome = co_await prober.check(url, retries);
  if (run.answered) {
    co_return;  // cancelled: its outcome means nothing
  }
  if (reference_answered(outcome)) {
    run.answered = true;
    run.cancel_others(self);
    // cppcheck-suppress missingReturn ; a coroutine that ends returns
  }
  run.outcomes[self] = std::move(outcome);
}

struct ProbeEnded {
  ReferenceRun* run;
  std::size_t self;

  void operator()(const std::exception_ptr& thrown) const {
    if (thrown && !run->thrown) {
      run->thrown = thrown;
      run->cancel_others(self);
    }
    run->ended(self);
  }
};

}  // namespace

bool reference_answered(const CheckOutcome& outcome) { return outcome.online || outcome.answered; }

Result<NetworkVerdict> judge_network(std::span<const ReferenceOutcome> references) {
  if (std::ranges::any_of(
          references, [](const ReferenceOutcome& r) { return reference_answered(r.outcome); })) {
    return NetworkVerdict{};
  }
  const auto local = std::ranges::find_if(
      references, [](const ReferenceOutcome& r) { return !r.outcome.local_failure.empty(); });
  if (local != references.end()) {
    return Error(local->outcome.local_failure)
        .context(fmt::format("cannot check reference {}: siteward itself ran out of a resource",
                             local->url));
  }
  std::string failures;
  for (const ReferenceOutcome& reference : references) {
    failures += (failures.empty() ? "" : ", ") + failure_of(reference);
  }
  return NetworkVerdict{.up = false, .failures = std::move(failures)};
}

asio::awaitable<std::vector<ReferenceOutcome>> probe_references(std::span<const std::string> urls,
                                                                std::uint8_t retries,
                                                                Prober& prober) {
  const auto executor = co_await asio::this_coro::executor;
  ReferenceRun run(executor, urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    run.running[i] = true;
    asio::co_spawn(executor, probe_one(run, urls[i], retries, prober, i),
                   asio::bind_cancellation_slot(run.stops[i].slot(), ProbeEnded{&run, i}));
  }
  while (std::ranges::any_of(run.running, [](bool r) { return r; })) {
    asio::error_code woken;
    auto token = asio::redirect_error(asio::use_awaitable, woken);
    co_await run.all_done.async_wait(token);
  }
  if (run.thrown) {
    std::rethrow_exception(run.thrown);
  }
  std::vector<ReferenceOutcome> ended;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (run.outcomes[i]) {
      ended.push_back({urls[i], std::move(*run.outcomes[i])});
    }
  }
  co_return ended;
}

}  // namespace siteward
