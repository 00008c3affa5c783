#include "checking/host_slots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/run_coroutine.h"

namespace siteward {
namespace {

using ::testing::ElementsAre;

struct Record {
  std::vector<std::string> granted;         // "host name", in the order slots were given
  std::vector<std::string> refused;         // cancelled before a slot was free
  std::map<std::string, std::size_t> most;  // the most requests at once, per host
};

// One request: waits for a slot of `host`, holds it for `hold`, leaves.
asio::awaitable<void> request(HostSlots& slots, Record& record, std::string host, std::string name,
                              std::chrono::milliseconds hold) {
  std::optional<HostSlots::Slot> slot = co_await slots.acquire(host);
  if (!slot) {
    record.refused.push_back(name);
    co_return;
  }
  record.granted.push_back(host + " " + name);
  // busy() already counts this request, and the count rises only in acquire(), so a reading after
  // each grant catches the peak. A slot handed to a waiter leaves the count as it was.
  record.most[host] = std::max(record.most[host], slots.busy(host));
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, hold);
  asio::error_code ignored;
  auto token = asio::redirect_error(asio::use_awaitable, ignored);
  co_await timer.async_wait(token);
}

TEST(HostSlots, LimitsEachHostAndServesItsWaitersInArrivalOrder) {
  asio::io_context io;
  HostSlots slots(2);
  Record record;
  // With two slots, a 0 and a 1 start at once while a 2 and a 4 queue. After 10 ms a 1 lets a 2
  // in, which lets a 4 in 5 ms later, all while a 0 still holds its slot.
  const std::vector<std::pair<std::string, int>> requests = {
      {"a", 30}, {"a", 10}, {"a", 5}, {"b", 5}, {"a", 5}, {"b", 5}, {"b", 5}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& [host, hold] = requests[i];
    asio::co_spawn(io,
                   request(slots, record, host, std::to_string(i), std::chrono::milliseconds(hold)),
                   asio::detached);
  }
  io.run();
  EXPECT_EQ(record.most, (std::map<std::string, std::size_t>{{"a", 2}, {"b", 2}}));
  std::vector<std::string> a_order;
  std::ranges::copy_if(record.granted, std::back_inserter(a_order),
                       [](const std::string& g) { return g.starts_with("a "); });
  EXPECT_THAT(a_order, ElementsAre("a 0", "a 1", "a 2", "a 4"));
  EXPECT_EQ(slots.busy("a"), 0U);
  EXPECT_EQ(slots.busy("b"), 0U);
}

TEST(HostSlots, CancelledWaiterLeavesTheQueueWithoutASlot) {
  asio::io_context io;
  HostSlots slots(1);
  Record record;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, request(slots, record, "a", "first", std::chrono::milliseconds(20)),
                 asio::detached);
  asio::co_spawn(io, request(slots, record, "a", "cancelled", std::chrono::milliseconds(0)),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, request(slots, record, "a", "last", std::chrono::milliseconds(0)),
                 asio::detached);
  // Long enough for the other two to queue, but shorter than the 20 ms hold of "first". Work is
  // still pending when it returns, so the io_context is not stopped and run() can go on without a
  // restart.
  io.run_for(std::chrono::milliseconds(5));
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_THAT(record.granted, ElementsAre("a first", "a last"));
  EXPECT_THAT(record.refused, ElementsAre("cancelled"));
  EXPECT_EQ(record.most["a"], 1U);
  EXPECT_EQ(slots.busy("a"), 0U);
}

// A request whose reactor goes away (its io_context destroyed) after a slot
// was handed to it but before it ran again never takes that slot; the next
// waiter must get it, or the host would be one request short for good.
TEST(HostSlots, ASlotGrantedToARequestDestroyedBeforeItResumedPassesOn) {
  HostSlots slots(1);
  Record record;
  asio::io_context io;
  std::optional<HostSlots::Slot> held = testing::run_coroutine(io, slots.acquire("a"));
  ASSERT_TRUE(held);
  auto doomed_io = std::make_unique<asio::io_context>();
  asio::co_spawn(*doomed_io, request(slots, record, "a", "doomed", std::chrono::milliseconds(0)),
                 asio::detached);
  doomed_io->poll();
  asio::co_spawn(io, request(slots, record, "a", "next", std::chrono::milliseconds(0)),
                 asio::detached);
  io.restart();
  io.poll();
  held.reset();  // grants the slot to "doomed", whose wake-up is now queued
  doomed_io.reset();
  io.restart();
  // Bounded: with the slot lost, "next" would wait for ever.
  io.run_for(std::chrono::seconds(10));
  EXPECT_THAT(record.granted, ElementsAre("a next"));
  EXPECT_EQ(slots.busy("a"), 0U);
}

}  // namespace
}  // namespace siteward
