#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>

namespace siteward {

// Allows at most `per_host` requests to one host at a time; the others wait,
// first come first served, without their request having started (so the
// wait never counts against its time limit). Used from coroutines on one
// executor thread only.
class HostSlots {
 private:
  struct Waiter;
  struct Host {
    std::size_t busy = 0;
    std::list<Waiter*> waiting;
  };
  using Hosts = std::map<std::string, Host>;

 public:
  explicit HostSlots(std::size_t per_host);
  HostSlots(const HostSlots&) = delete;
  HostSlots& operator=(const HostSlots&) = delete;

  // One request's place; leaving it lets the next waiter of the host in.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class HostSlots;
    Slot(HostSlots& owner, Hosts::iterator host) : owner_(&owner), host_(host) {}
    HostSlots* owner_;
    Hosts::iterator host_;
  };

  // Waits for a slot of `host`. None when the waiting coroutine is cancelled
  // (asio's terminal cancellation) first.
  asio::awaitable<std::optional<Slot>> acquire(const std::string& host);

  // Requests to `host` running now; for tests.
  [[nodiscard]] std::size_t busy(const std::string& host) const;

 private:
  void release(Hosts::iterator host);

  std::size_t per_host_;
  Hosts hosts_;
};

}  // namespace siteward
