#pragma once
// How far the clients of one event stream have fallen behind (`StreamGauge`),
// so that the stream's source can wait for them instead of having its
// events dropped: a terminal's output must reach its screen whole, and a
// program that prints faster than the screen draws is held up, as a
// terminal holds it up, by not reading its output for a while.
//
//   auto gauge = gauges->open("term-1");            // the source, once
//   auto hold = gauges->hold("term-1", frame_bytes); // a client's queued copy
//   auto unsent = gauges->hold_unsent("term-1", frame_bytes);
//   if (gauge->queued() >= kHigh) gauge->when_at_most(kLow, kUnsentLow, resume);
//
// A client's queued copy of an event is counted while its hold lives: the
// WebSocket server drops the hold once the copy is written (for a client
// that acknowledges what it takes in, once that is acknowledged), dropped by
// the lag rule, or gone with its connection. The copies not written yet are
// counted apart too (`unsent()`), as a connection's queue keeps only so many
// frames. Safe from any thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvanta::daemon::events {

class StreamGauge : public std::enable_shared_from_this<StreamGauge> {
 public:
  // Bytes of this stream's events that wait in the clients' queues now.
  std::size_t queued() const { return queued_.load(std::memory_order_acquire); }

  // Bytes of those copies that are not written yet.
  std::size_t unsent() const { return unsent_.load(std::memory_order_acquire); }

  // Counts `bytes` until the returned hold is dropped: in queued(), or in
  // unsent().
  std::shared_ptr<void> hold(std::size_t bytes);
  std::shared_ptr<void> hold_unsent(std::size_t bytes);

  // Calls `resume` once, from the thread that brings `queued()` to `low` or
  // below and `unsent()` to `unsent_low` or below (at once, here, when both
  // are there already). A later call replaces a waiting one.
  void when_at_most(std::size_t low, std::function<void()> resume);
  void when_at_most(std::size_t low, std::size_t unsent_low, std::function<void()> resume);

  // Whether the source waits for its clients now (a when_at_most() is pending).
  bool source_waits();

 private:
  void release(std::atomic<std::size_t>& counter, std::size_t bytes);
  bool low_enough() const { return queued() <= low_ && unsent() <= unsent_low_; }

  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> unsent_{0};
  std::mutex mutex_;
  std::size_t low_ = 0;           // under mutex_
  std::size_t unsent_low_ = 0;    // under mutex_
  std::function<void()> resume_;  // under mutex_
};

// The gauges of the open streams by id (a terminal's id).
class StreamGauges {
 public:
  // A new gauge for `id`, in place of the one it had: a closed terminal's
  // last copies count on the old gauge only.
  std::shared_ptr<StreamGauge> open(const std::string& id);
  // Forgets `id`'s gauge when it is still `gauge`.
  void close(const std::string& id, const std::shared_ptr<StreamGauge>& gauge);
  // A hold on `id`'s gauge (queued, or unsent); none for a stream nobody opened.
  std::shared_ptr<void> hold(std::string_view id, std::size_t bytes) const;
  std::shared_ptr<void> hold_unsent(std::string_view id, std::size_t bytes) const;
  // Whether `id`'s source waits for its clients now; false for a stream
  // nobody opened.
  bool source_waits(std::string_view id) const;

 private:
  std::shared_ptr<StreamGauge> find(std::string_view id) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<StreamGauge>> gauges_;
};

}  // namespace corvanta::daemon::events
