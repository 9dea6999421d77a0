#pragma once
// A connection's outbound queue (`Outbox`): the frames waiting for its
// writer, with the bounds and the lag rule that keep a client that stops
// reading from pinning more than them. Internal to the WebSocket server;
// used on the connection's strand only.

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ws_server/frames.h"

namespace corvanta::daemon::ws_server {

// One coroutine's wait for a change, used on one strand only. notify()
// resumes the waiter before it returns (the caller is on the strand
// already), so a frame handed to an idle writer costs no trip through the
// scheduler's queue; notify_later() resumes it through the strand's queue,
// for callers that must not have the waiter run inside them.
class Wakeup {
  // the coroutine's own handler, held as it is: a type-erased one cost an
  // allocation each time the writer parked
  using Handler = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;

 public:
  boost::asio::awaitable<void> wait() {
    auto park = [this](auto handler) { handler_.emplace(std::move(handler)); };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(park,
                                                                                        boost::asio::use_awaitable);
  }
  void notify() {
    if (!handler_) return;
    auto handler = std::move(*handler_);
    handler_.reset();
    std::move(handler)();
  }
  void notify_later(const boost::asio::any_io_executor& ex) {
    if (!handler_) return;
    auto handler = std::move(*handler_);
    handler_.reset();
    boost::asio::post(ex, std::move(handler));
  }

 private:
  std::optional<Handler> handler_;
};

// The frames waiting for a connection's writer. Answers wait for room;
// events never wait: past the frame or byte bound the oldest queued events
// make room (the lag rule), and an event that finds only answers ahead of
// it is dropped itself. The forwarder therefore keeps draining the event
// channel, and a client that stops reading pins at most the bounds (plus
// the one frame being written). An empty outbox takes any one frame, so an
// answer larger than the byte bound still goes out. Used on the
// connection's strand only; a frame pushed while the writer waits resumes
// it on the spot.
class Outbox {
 public:
  Outbox(const boost::asio::any_io_executor& ex, std::size_t max_frames, std::size_t max_bytes);

  // False when the outbox was closed first.
  boost::asio::awaitable<bool> push_answer(std::string frame);

  // Queues events in order, each as if alone; returns how many events were
  // dropped for them. The writer is woken once all are in, so that it
  // takes them as one run: woken at the first, it would write that one
  // alone and the rest in a second write (or, with a socket that takes
  // every write at once, each in one of its own).
  std::size_t push_events(std::span<Frame> frames);

  // The next frames in order into `run`: the first always, then those
  // that keep the run within `max_frames` and `max_bytes`; false once
  // closed.
  boost::asio::awaitable<bool> pop_run(std::vector<Frame>& run, std::size_t max_frames, std::size_t max_bytes);

  bool empty() const { return items_.empty(); }

  // Drops what is queued and ends every wait; the waiters run later, as
  // close() may come from one of them.
  void close();

 private:
  struct Item {
    Frame frame;
    bool event = false;
  };
  bool fits(std::size_t size) const {
    return items_.empty() || (items_.size() < max_frames_ && bytes_ + size <= max_bytes_);
  }
  // Checking the condition and parking happen with no suspension between
  // them, on one strand, so no wake-up is missed (the caller notifies).
  void append(Frame frame, bool event);
  // One event by the lag rule; returns how many events were dropped for it.
  std::size_t queue_event(Frame frame);

  const std::size_t max_frames_;
  const std::size_t max_bytes_;
  const boost::asio::any_io_executor ex_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  Wakeup readable_;
  Wakeup writable_;
};

}  // namespace corvanta::daemon::ws_server
