#include "checking/host_slots.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

namespace siteward {

struct HostSlots::Waiter {
  explicit Waiter(const asio::any_io_executor& executor)
      : wake_up(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake_up;
  bool granted = false;  // a leaving request handed its slot over
  bool claimed = false;  // the slot went out to the caller
};

HostSlots::HostSlots(std::size_t per_host) : per_host_(per_host) {}

HostSlots::Slot::Slot(Slot&& other) noexcept : owner_(other.owner_), host_(other.host_) {
  other.owner_ = nullptr;
}

HostSlots::Slot::~Slot() {
  if (owner_ != nullptr) {
    owner_->release(host_);
  }
}

asio::awaitable<std::optional<HostSlots::Slot>> HostSlots::acquire(const std::string& host) {
  const auto found = hosts_.try_emplace(host).first;
  if (found->second.busy < per_host_) {
    ++found->second.busy;
    co_return Slot(*this, found);
  }
  // The waiter's place in the queue, left however the coroutine ends: a slot
  // granted to a waiter that never took it is passed on.
  struct Queued {
    Queued(HostSlots& owner, Hosts::iterator host, Waiter& waiter)
        : owner(owner),
          host(host),
          waiter(waiter),
          place(host->second.waiting.insert(host->second.waiting.end(), &waiter)) {}
    Queued(const Queued&) = delete;
    Queued& operator=(const Queued&) = delete;
    ~Queued() {
      if (!waiter.granted) {
        host->second.waiting.erase(place);
      } else if (!waiter.claimed) {
        owner.release(host);
      }
    }
    HostSlots& owner;
    Hosts::iterator host;
    Waiter& waiter;
    std::list<Waiter*>::iterator place;
  };
  const auto executor = co_await asio::this_coro::executor;
  Waiter waiter(executor);
  const Queued queued(*this, found, waiter);
  while (!waiter.granted) {
    asio::error_code woken;
    auto token = asio::redirect_error(asio::use_awaitable, woken);
    co_await waiter.wake_up.async_wait(token);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (!waiter.granted && state.cancelled() != asio::cancellation_type::none) {
      co_return std::nullopt;
    }
  }
  waiter.claimed = true;
  co_return Slot(*this, found);
}

std::size_t HostSlots::busy(const std::string& host) const {
  const auto found = hosts_.find(host);
  return found == hosts_.end() ? 0 : found->second.busy;
}

// A slot is handed straight to the first waiter, so no newcomer can take it
// first and the queue stays in arrival order.
void HostSlots::release(Hosts::iterator host) {
  auto& waiting = host->second.waiting;
  if (!waiting.empty()) {
    Waiter* next = waiting.front();
    waiting.pop_front();
    next->granted = true;
    try {
      next->wake_up.cancel();
    } catch (const std::exception&) {
      // Only a broken reactor fails here; the waiter still sees `granted`.
    }
    return;
  }
  if (--host->second.busy == 0) {
    hosts_.erase(host);
  }
}

}  // namespace siteward
