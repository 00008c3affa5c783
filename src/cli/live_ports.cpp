/*
 * Builds what a cycle needs from the outside, with one HTTP client serving both the probes and the
 * alert channels. create makes the client first and gives up if that fails; ports and http_client
 * then hand out parts of the one Impl, so the LivePorts has to outlive their use.
 */
#include "cli/live_ports.h"

#include <cstdlib>
#include <string_view>

#include "alerts/channel_registry.h"
#include "alerts/command_channel.h"
#include "checking/probe.h"

namespace siteward {
namespace {

class SystemClock : public Clock {
 public:
  UtcTime now() override { return utc_now(); }
};

// SITEWARD_TEST_COMMAND_LIMIT_MS, read once for the run.
std::chrono::milliseconds command_limit() {
  return alert_command_limit(
      std::getenv("SITEWARD_TEST_COMMAND_LIMIT_MS"));  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace

// The order of the members matters: the prober and the channels are built from the client and the
// pauses above them, and are destroyed before them.
struct LivePorts::Impl {
  Impl(asio::io_context& io, std::unique_ptr<HttpClient> http)
      : client(std::move(http)),
        prober(ProbeContext{*client}, pauses),
        channels(*client, io, command_limit()) {}
  std::unique_ptr<HttpClient> client;  // the probes' and the webhooks'
  TimerSleeper pauses;
  SchemeProber prober;
  RegistryChannelFactory channels;
  SystemClock clock;
};

Result<std::unique_ptr<LivePorts>> LivePorts::create(asio::io_context& io,
                                                     std::uint64_t timeout_seconds) {
  Result<std::unique_ptr<HttpClient>> client = build_http_client(io, timeout_seconds);
  if (!client) {
    return std::move(client).error();
  }
  return std::make_unique<LivePorts>(io, std::move(client).value());
}

// The client must not be null, as Impl dereferences it at once.
LivePorts::LivePorts(asio::io_context& io, std::unique_ptr<HttpClient> client)
    : impl_(std::make_unique<Impl>(io, std::move(client))) {}

LivePorts::~LivePorts() = default;

CyclePorts LivePorts::ports() { return CyclePorts{impl_->prober, impl_->channels, impl_->clock}; }

HttpClient& LivePorts::http_client() { return *impl_->client; }

}  // namespace siteward
