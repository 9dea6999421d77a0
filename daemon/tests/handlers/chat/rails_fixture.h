#pragma once
// Shared by the chat guard-rail tests: a started runtime, a way to start a
// coroutine on it, an event receiver of the daemon state's bus, and waits on
// conditions (never on time).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/runtime/runtime.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat::testing {

// True once `done` holds; false after ten seconds.
inline bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RailsTest : public ::testing::Test {
 protected:
  RailsTest() : rt_(2), state_(std::make_shared<DaemonState>()), events_(state_->event_bus->subscribe()) {
    rt_.start();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime::block_on(rt_, std::move(task));
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt_.context(), std::move(task), boost::asio::use_future);
  }

  // Every event published so far and not yet taken.
  std::vector<protocol::WsEvent> take_events() {
    std::vector<protocol::WsEvent> out;
    for (auto r = events_.try_recv(); r.status == runtime::RecvStatus::value; r = events_.try_recv())
      out.push_back(std::move(*r.value));
    return out;
  }
  static std::vector<std::string> names(const std::vector<protocol::WsEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(protocol::event_variant_names()[static_cast<std::size_t>(e.kind)]);
    return out;
  }

  // Waits until the clock has `n` sleepers, then moves it by `d`.
  static void advance_when_asleep(runtime::ManualClock& clock, std::chrono::nanoseconds d, std::size_t n = 1) {
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= n; }));
    clock.advance(d);
  }

  runtime::Runtime rt_;
  std::shared_ptr<DaemonState> state_;
  events::EventReceiver events_;
};

}  // namespace corvanta::daemon::handlers::chat::testing
