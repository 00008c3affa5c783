#include "checking/cycle.h"

#include "common/log.h"
#include "state/state_file.h"

namespace siteward {
namespace {

enum class Previous { unseen, up, down };

Previous previous_status(const StateFile& state, const std::string& url) {
  const auto it = state.urls.find(url);
  if (it == state.urls.end()) {
    return Previous::unseen;
  }
  return it->second.online ? Previous::up : Previous::down;
}

void log_outcome(const MonitorTarget& target, const CheckOutcome& outcome) {
  if (outcome.online) {
    log::info("UP   {} ({})", target.url, outcome.detail);
  } else {
    log::warn("DOWN {} ({})", target.url, outcome.detail);
  }
}

// Sends the alert that a change from `previous` to `outcome` calls for, if any.
asio::awaitable<Result<void>> report_transition(AlertMail& mail, Previous previous,
                                                const MonitorTarget& target,
                                                const CheckOutcome& outcome) {
  const bool was_down = previous == Previous::down;
  if (outcome.online == !was_down) {
    co_return Result<void>{};
  }
  if (!outcome.online) {
    co_return co_await mail.send("down", target, target.down_alert, outcome);
  }
  if (!target.online_alert) {
    log::info("no online alert configured for {}; state changed back to up", target.url);
    co_return Result<void>{};
  }
  co_return co_await mail.send("online", target, *target.online_alert, outcome);
}

asio::awaitable<Result<void>> cycle_steps(const Args& options, CyclePorts ports) {
  Result<Config> config = load_config(options.config);
  if (!config) {
    co_return std::move(config).error();
  }
  if (config->targets.empty()) {
    co_return Error(fmt::format("no URL entries found in {}", options.config.string()));
  }
  Result<std::unique_ptr<AlertMail>> mail = ports.mail.open(config->smtp, options.dry_run);
  if (!mail) {
    co_return std::move(mail).error();
  }
  Result<StateFile> state = load_state(options.state);
  if (!state) {
    co_return std::move(state).error();
  }
  for (const MonitorTarget& target : config->targets) {
    const CheckOutcome outcome = co_await ports.prober.check(target.url, options.retries);
    const Previous previous = previous_status(*state, target.url);
    log_outcome(target, outcome);
    Result<void> sent = co_await report_transition(**mail, previous, target, outcome);
    if (!sent) {
      co_return sent;
    }
    state->urls.insert_or_assign(target.url,
                                 UrlState{outcome.online, ports.clock.now(), outcome.detail});
  }
  co_return save_state(options.state, *state);
}

}  // namespace

// Whatever a cycle throws (memory running out on a huge file, a library's
// exception) fails that cycle only: the loop logs it and goes on.
asio::awaitable<Result<void>> run_cycle(const Args& options, CyclePorts ports) {
  std::string failure;
  try {
    co_return co_await cycle_steps(options, ports);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return Error(std::move(failure)).context("unexpected failure in the check cycle");
}

}  // namespace siteward
