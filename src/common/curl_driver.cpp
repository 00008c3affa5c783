#include "common/curl_driver.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>

namespace siteward {

namespace {

// One transfer in flight: the coroutine that awaits it sleeps on `wake_up`
// until the multi handle reports the transfer done.
struct Transfer {
  explicit Transfer(asio::io_context& io) : wake_up(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake_up;
  CURLcode result = CURLE_OK;
  bool done = false;
};

// A socket curl asked us to watch. The descriptor only borrows curl's fd:
// curl closes it, so it is released, never closed, by asio.
struct Watch {
  Watch(asio::io_context& io, curl_socket_t fd) : fd(fd), descriptor(io, fd) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = CURL_POLL_NONE;
  bool waiting_read = false;
  bool waiting_write = false;
  bool removed = false;
};

// libcurl's allocations, counted when they fail. libcurl's resolver threads
// allocate too, hence the atomic.
std::atomic<std::uint64_t> failed_allocations{0};

void* noted(void* block) {
  if (block == nullptr) {
    failed_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  return block;
}

void* counted_malloc(size_t size) { return noted(std::malloc(size)); }

void release(void* block) { std::free(block); }

void* counted_calloc(size_t count, size_t size) { return noted(std::calloc(count, size)); }

// A zero size frees the block and may rightly give back nothing.
void* counted_realloc(void* block, size_t size) {
  void* moved = std::realloc(block, size);
  return size == 0 ? moved : noted(moved);
}

char* counted_strdup(const char* text) { return static_cast<char*>(noted(::strdup(text))); }

}  // namespace

struct CurlDriver::Impl {
  explicit Impl(asio::io_context& io) : io(io), timer(io), multi(curl_multi_init()) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // A coroutine still waiting when the driver goes first is woken with an
  // error instead of being left to report into freed memory.
  ~Impl() {
    for (auto& [easy, transfer] : transfers) {
      curl_multi_remove_handle(multi, easy);
      finish(*transfer, CURLE_ABORTED_BY_CALLBACK);
    }
    for (auto& [fd, watch] : watches) {
      forget(*watch);
    }
    curl_multi_cleanup(multi);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void start(CURL* easy, Transfer& transfer) {
    transfers[easy] = &transfer;
    const CURLMcode code = curl_multi_add_handle(multi, easy);
    if (code != CURLM_OK) {
      transfers.erase(easy);
      finish(transfer, CURLE_FAILED_INIT);
    }
  }

  // Called when the awaiting coroutine goes away before its transfer ended,
  // so that curl never reports into a dead frame.
  void abandon(CURL* easy) {
    if (transfers.erase(easy) > 0) {
      curl_multi_remove_handle(multi, easy);
    }
  }

  // Cancelling an idle timer can only fail if the reactor itself is broken;
  // the coroutine then still sees `done` when it next wakes.
  static void finish(Transfer& transfer, CURLcode result) noexcept {
    transfer.result = result;
    transfer.done = true;
    try {
      transfer.wake_up.cancel();
    } catch (const std::exception&) {
    }
  }

  void collect_finished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      curl_multi_remove_handle(multi, easy);
      if (auto found = transfers.find(easy); found != transfers.end()) {
        Transfer& transfer = *found->second;
        transfers.erase(found);
        finish(transfer, result);
      }
    }
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    collect_finished();
  }

  static int on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* self, void* /*socketp*/) {
    static_cast<Impl*>(self)->follow_socket(fd, what);
    return 0;
  }

  static int on_timer(CURLM* /*multi*/, long timeout_ms, void* self) {
    static_cast<Impl*>(self)->schedule(timeout_ms);
    return 0;
  }

  void follow_socket(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      if (auto found = watches.find(fd); found != watches.end()) {
        forget(*found->second);
        watches.erase(found);
      }
      return;
    }
    auto& slot = watches[fd];
    if (!slot) {
      slot = std::make_shared<Watch>(io, fd);
    }
    slot->wanted = what;
    arm(slot);
  }

  // Cancelling first makes the pending waits complete with an error; a bare
  // release() would drop them without ever running their handlers.
  static void forget(Watch& watch) {
    watch.removed = true;
    asio::error_code ignored;
    watch.descriptor.cancel(ignored);
    watch.descriptor.release();
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->waiting_read) {
      watch->waiting_read = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [this, watch](const asio::error_code& error) {
                                     watch->waiting_read = false;
                                     on_ready(watch, error, CURL_POLL_IN, CURL_CSELECT_IN);
                                   });
    }
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->waiting_write) {
      watch->waiting_write = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                   [this, watch](const asio::error_code& error) {
                                     watch->waiting_write = false;
                                     on_ready(watch, error, CURL_POLL_OUT, CURL_CSELECT_OUT);
                                   });
    }
  }

  void on_ready(const std::shared_ptr<Watch>& watch, const asio::error_code& error, int poll,
                int event) {
    if (error || watch->removed || (watch->wanted & poll) == 0) {
      return;
    }
    act(watch->fd, event);
    if (!watch->removed) {
      arm(watch);
    }
  }

  // libcurl moves its deadline a few times in every request. Setting the
  // reactor's timer each time would cost a system call, so the timer is left
  // armed when it fires no later than the new deadline, and a wake-up that
  // finds the deadline moved later (or gone) only re-arms for it.
  void schedule(long timeout_ms) {
    if (timeout_ms < 0) {
      deadline.reset();
      return;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    deadline = at;
    if (timeout_ms == 0) {
      kick();
    } else if (!timer_armed || timer.expiry() > at) {
      arm_timer(at);
    }
  }

  // curl must not be re-entered from its own timer callback, so even a zero
  // timeout is handled later, from the reactor.
  void kick() {
    if (kick_pending) {
      return;
    }
    kick_pending = true;
    asio::post(io, [this, token = std::weak_ptr<int>(alive)] {
      if (token.expired()) {
        return;
      }
      kick_pending = false;
      act_if_due();
    });
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);
    timer_armed = true;
    timer.async_wait([this](const asio::error_code& error) {
      if (error) {
        return;  // re-armed or torn down
      }
      timer_armed = false;
      if (deadline && *deadline > std::chrono::steady_clock::now()) {
        arm_timer(*deadline);
      } else {
        act_if_due();
      }
    });
  }

  // An armed timer is pending work that keeps the reactor running, so once
  // no transfer is left and curl wants no wake-up it is let go. This runs
  // after whatever the ending transfer's coroutine does next, which is
  // usually to start the next transfer and keep the timer.
  void release_timer_when_idle() {
    asio::post(io, [this, token = std::weak_ptr<int>(alive)] {
      if (!token.expired() && timer_armed && transfers.empty() && !deadline) {
        timer_armed = false;
        timer.cancel();
      }
    });
  }

  void act_if_due() {
    if (!deadline || *deadline > std::chrono::steady_clock::now()) {
      return;
    }
    deadline.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  // Takes a transfer back out of the multi handle if its coroutine is
  // destroyed while the transfer still runs.
  class Registration {
   public:
    Registration(Impl& impl, CURL* easy, Transfer& transfer)
        : impl_(impl), easy_(easy), transfer_(transfer) {
      impl_.start(easy_, transfer_);
    }
    ~Registration() {
      if (!transfer_.done) {
        impl_.abandon(easy_);
      }
      impl_.release_timer_when_idle();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Impl& impl_;
    CURL* easy_;
    Transfer& transfer_;
  };

  asio::io_context& io;
  asio::steady_timer timer;
  bool timer_armed = false;
  bool kick_pending = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // curl's, if any
  std::shared_ptr<int> alive = std::make_shared<int>(0);          // tells posted work we are gone
  CURLM* multi;
  std::unordered_map<CURL*, Transfer*> transfers;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
};

void init_curl_once() {
  static const CURLcode initialised =
      curl_global_init_mem(CURL_GLOBAL_DEFAULT, &counted_malloc, &release, &counted_realloc,
                           &counted_strdup, &counted_calloc);
  (void)initialised;
}

std::uint64_t curl_failed_allocations() {
  return failed_allocations.load(std::memory_order_relaxed);
}

CurlDriver::CurlDriver(asio::io_context& io) {
  init_curl_once();
  impl_ = std::make_unique<Impl>(io);
}

CurlDriver::~CurlDriver() = default;

// libcurl closes pooled connections through a handle of its own that takes
// its reply limit from each handle added to the multi handle; adding one
// that only carries the limit, and taking it out at once, sets it.
void CurlDriver::limit_goodbye(std::chrono::seconds limit) {
  const CurlEasy carrier(curl_easy_init());
  if (!carrier) {
    return;
  }
  curl_easy_setopt(carrier.get(), CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   static_cast<long>(limit.count()));
  curl_easy_setopt(carrier.get(), CURLOPT_NOSIGNAL, 1L);
  if (curl_multi_add_handle(impl_->multi, carrier.get()) == CURLM_OK) {
    curl_multi_remove_handle(impl_->multi, carrier.get());
  }
}

asio::awaitable<CURLcode> CurlDriver::perform(CURL* easy) {
  if (co_await stop_requested()) {
    co_return CURLE_ABORTED_BY_CALLBACK;
  }
  Transfer transfer(impl_->io);
  const Impl::Registration registration(*impl_, easy, transfer);
  while (!transfer.done) {
    asio::error_code woken;
    auto token = asio::redirect_error(asio::use_awaitable, woken);
    co_await transfer.wake_up.async_wait(token);
    // Leaving takes the transfer out of the multi handle, which closes its
    // connection: a half-done request cannot be reused.
    if (!transfer.done && co_await stop_requested()) {
      co_return CURLE_ABORTED_BY_CALLBACK;
    }
  }
  co_return transfer.result;
}

asio::awaitable<bool> stop_requested() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace siteward
