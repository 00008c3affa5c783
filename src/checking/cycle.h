#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "checking/probe.h"
#include "cli/args.h"
#include "common/error.h"
#include "common/time.h"
#include "targets/config.h"

namespace siteward {

// The seams of one check cycle: the probe, the alert mail and the clock. The
// run loop passes the real ones; tests pass fakes.

class Prober {
 public:
  virtual ~Prober() = default;
  // Never fails: an unreachable URL is a down outcome.
  virtual asio::awaitable<CheckOutcome> check(std::string_view url, std::uint8_t retries) = 0;
};

// The alert mail of one cycle; dropping it closes the mail connection.
class AlertMail {
 public:
  virtual ~AlertMail() = default;
  virtual asio::awaitable<Result<void>> send(std::string_view kind, const MonitorTarget& target,
                                             const AlertConfig& alert,
                                             const CheckOutcome& outcome) = 0;
};

class AlertMailFactory {
 public:
  virtual ~AlertMailFactory() = default;
  // Builds the transport from the mail settings; in dry-run mode builds none
  // and the returned sender only logs what it would send.
  virtual Result<std::unique_ptr<AlertMail>> open(const SmtpConfig& smtp, bool dry_run) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() = 0;
};

struct CyclePorts {
  Prober& prober;
  AlertMailFactory& mail;
  Clock& clock;
};

// One pass over the target file: probe every target, mail each change of
// state, save the state. The first error ends the cycle and nothing of it is
// saved, so an unsaved change is found, and mailed, again by the next cycle.
// Nothing is thrown: an exception from inside the cycle becomes its error.
asio::awaitable<Result<void>> run_cycle(const Args& options, CyclePorts ports);

}  // namespace siteward
