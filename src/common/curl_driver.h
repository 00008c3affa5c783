#pragma once

#include <curl/curl.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace siteward {

struct CurlEasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
// An owned curl easy handle.
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

// Initialises libcurl once per process; call it before any other thread runs.
// The driver calls it too.
void init_curl_once();

// How many of libcurl's allocations have failed in this process so far
// (counted from init_curl_once on). A transfer that ends "out of memory"
// while this stayed the same ran into one of libcurl's own limits, such as
// the size of a response head, rather than out of memory.
[[nodiscard]] std::uint64_t curl_failed_allocations();

// Runs libcurl easy transfers on an asio io_context through libcurl's multi
// interface: curl's sockets and timer are watched by the io_context's reactor,
// so a transfer blocks no thread and never leaves the thread running the
// io_context. Connections stay in the multi handle's pool between transfers.
// It takes no locks: the io_context must be run by one thread, and the
// driver used only from coroutines on it.
class CurlDriver {
 public:
  explicit CurlDriver(asio::io_context& io);
  ~CurlDriver();
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  // Runs `easy` to its end and returns curl's result code. `easy` stays owned
  // by the caller and must outlive the call. Transfers of several coroutines
  // may run at once; each returns when its own transfer ends. A coroutine
  // destroyed while waiting takes its transfer out of the multi handle; one
  // cancelled (asio's terminal cancellation) does so too and returns
  // CURLE_ABORTED_BY_CALLBACK at once.
  asio::awaitable<CURLcode> perform(CURL* easy);

  // The connections still pooled when the driver goes are ended by libcurl
  // with the protocol's goodbye (SMTP's QUIT), and libcurl blocks the thread
  // until the reply comes or the reply limit of the handle added last runs
  // out. This makes that limit `limit`; call it just before the driver goes.
  void limit_goodbye(std::chrono::seconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the running coroutine has been cancelled (asio's terminal
// cancellation of the co_spawn it runs in).
asio::awaitable<bool> stop_requested();

}  // namespace siteward
