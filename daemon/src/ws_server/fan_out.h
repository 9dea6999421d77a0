#pragma once
// The server's fan-out (`FanOut`): one receiver of the event channel for
// all connections past authentication, read by one coroutine on a strand
// of its own, that writes each event's text once and hands every
// connection whose subscriptions the event passes its frame. Internal to
// the WebSocket server.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace corvanta::daemon::events {
class EventBus;
}

namespace corvanta::daemon::ws_server {

struct Connection;
class SubscriptionSet;

// The receiver is held while at least one connection is a member (so a
// send still finds no receiver when no client could get it). For each
// event the fan-out writes the text once, and hands every member whose
// subscriptions the event passes its frame, with a fresh id, by one post
// to the member's strand per burst; it never waits for a connection, so a
// client that does not read stalls only itself. A receiver per connection
// had the sender wake every connection, and each copied the event and took
// the channel's lock.
class FanOut : public std::enable_shared_from_this<FanOut> {
 public:
  // `hold` gives what keeps the server's count of running coroutines up
  // while the fan-out's own runs.
  FanOut(boost::asio::io_context& io, std::shared_ptr<events::EventBus> bus,
         std::function<std::shared_ptr<void>()> hold);
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // The connection gets the events sent from now on that pass its
  // subscriptions; the first member starts the fan-out's coroutine.
  void join(std::uint64_t id, std::shared_ptr<Connection> c, std::shared_ptr<SubscriptionSet> subscriptions);
  // The last member to leave ends it.
  void leave(std::uint64_t id);

 private:
  struct Member {
    std::uint64_t id = 0;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<SubscriptionSet> subscriptions;
  };
  using Members = std::vector<Member>;
  struct Hub;

  static boost::asio::awaitable<void> run(std::shared_ptr<FanOut> self, std::shared_ptr<Hub> h,
                                          std::shared_ptr<void> held);
  boost::asio::awaitable<void> fan_out(std::shared_ptr<Hub> h);

  boost::asio::io_context& io_;
  const std::shared_ptr<events::EventBus> bus_;
  const std::function<std::shared_ptr<void>()> hold_;
  std::mutex mutex_;
  // Replaced, never changed in place: the fan-out reads a snapshot with no
  // lock held.
  std::shared_ptr<const Members> members_;
  std::shared_ptr<Hub> hub_;
};

}  // namespace corvanta::daemon::ws_server
