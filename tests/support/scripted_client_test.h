#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>

#include "checking/http_client.h"
#include "support/servers.h"

namespace siteward::testing {

// A suite that shares one scripted HTTP server, with an HTTP client of the
// given time limit built on first use.
class ScriptedClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ScriptedHttpServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  HttpClient& client(std::uint64_t timeout_seconds = 5) {
    if (!client_) {
      auto built = build_http_client(io, timeout_seconds);
      EXPECT_TRUE(built.ok()) << built.error().one_line();
      client_ = std::move(*built);
    }
    return *client_;
  }

  static inline ScriptedHttpServer* server = nullptr;
  asio::io_context io;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace siteward::testing
