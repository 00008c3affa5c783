#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>

#include "checking/cycle.h"
#include "checking/http_client.h"
#include "common/error.h"

namespace siteward {

// The real seams of the check cycle: probes by the kind of each URL's scheme
// over the one HTTP client of the run, alert mail over SMTP, and the system
// clock.
class LivePorts {
 public:
  // Fails with "failed to build HTTP client" and the client's error as cause.
  [[nodiscard]] static Result<std::unique_ptr<LivePorts>> create(asio::io_context& io,
                                                                 std::uint64_t timeout_seconds);
  LivePorts(asio::io_context& io, std::unique_ptr<HttpClient> client);
  ~LivePorts();
  LivePorts(const LivePorts&) = delete;
  LivePorts& operator=(const LivePorts&) = delete;

  [[nodiscard]] CyclePorts ports();
  // The client the probes use, for other requests under the same trust,
  // proxies and time limit.
  [[nodiscard]] HttpClient& http_client();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace siteward
