#pragma once
// Shared by the handler tests that drive the real daemon over a real
// WebSocket: the answer a message carries, that answer in short, and a
// fixture holding one daemon with one authenticated client.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"

namespace corvanta::daemon::handlers::testing {

inline protocol::WsResponse response(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

// "<code> <message>" for an error (every refusal here must be one the
// client can recover from), "Ok <message>" for a plain message, else the
// answer's name.
inline std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>()) {
    EXPECT_TRUE(e->recoverable);
    return std::to_string(e->code) + " " + e->message;
  }
  if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
  return std::string(protocol::response_variant_name(r.kind));
}

class DaemonTest : public ::testing::Test {
 protected:
  // Replaces the running daemon (if any) by `d`, with a new authenticated client.
  void use(std::unique_ptr<testkit::Daemon> d) {
    ws_.reset();
    d_ = std::move(d);
    ws_ = d_->authenticated();
  }

  // Sends a request on `ws` (the fixture's client when null) and returns its answer.
  protocol::WsResponse call(const std::string& kind, const std::string& data = "", testkit::WsClient* ws = nullptr) {
    return response(d_->request(ws ? *ws : *ws_, "r" + std::to_string(++next_), kind, data));
  }

  // The daemon stops before the test's own members (its tools' folders) go.
  void TearDown() override {
    ws_.reset();
    d_.reset();
  }

  std::unique_ptr<testkit::Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  int next_ = 0;
};

}  // namespace corvanta::daemon::handlers::testing
