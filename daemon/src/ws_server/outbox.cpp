/*
 * Frames enter at the back through append() and leave at the front through pop_run(), and bytes_
 * stays the summed size of items_ on every path. Producers signal readable_, the consumer signals
 * writable_. Each wait sits in a loop that tests its condition again, since the room a waiter was
 * woken for may be taken before it runs.
 */
#include "ws_server/outbox.h"

#include <algorithm>

namespace corvanta::daemon::ws_server {

Outbox::Outbox(const boost::asio::any_io_executor& ex, std::size_t max_frames, std::size_t max_bytes)
    : max_frames_(std::max<std::size_t>(max_frames, 1)), max_bytes_(max_bytes), ex_(ex) {}

boost::asio::awaitable<bool> Outbox::push_answer(std::string frame) {
  while (!closed_ && !fits(frame.size())) co_await writable_.wait();
  if (closed_) co_return false;
  Frame answer;
  answer.text = std::move(frame);
  append(std::move(answer), false);
  readable_.notify();
  co_return true;
}

std::size_t Outbox::push_events(std::span<Frame> frames) {
  std::size_t dropped = 0;
  for (Frame& frame : frames) dropped += queue_event(std::move(frame));
  readable_.notify();
  return dropped;
}

boost::asio::awaitable<bool> Outbox::pop_run(std::vector<Frame>& run, std::size_t max_frames, std::size_t max_bytes) {
  while (!closed_ && items_.empty()) co_await readable_.wait();
  if (closed_) co_return false;
  run.clear();
  std::size_t run_bytes = 0;
  while (!items_.empty()) {
    // Read before the move, which may change the frame's size: bytes_ must fall by exactly what
    // append() added.
    const std::size_t size = items_.front().frame.size();
    if (!run.empty() && (run.size() >= max_frames || run_bytes + size > max_bytes)) break;
    run.push_back(std::move(items_.front().frame));
    items_.pop_front();
    bytes_ -= size;
    run_bytes += size;
  }
  // the loop runs its next request later, not inside the writer
  writable_.notify_later(ex_);
  co_return true;
}

void Outbox::close() {
  closed_ = true;
  items_.clear();
  bytes_ = 0;
  readable_.notify_later(ex_);
  writable_.notify_later(ex_);
}

void Outbox::append(Frame frame, bool event) {
  bytes_ += frame.size();
  items_.push_back(Item{std::move(frame), event});
}

std::size_t Outbox::queue_event(Frame frame) {
  if (closed_) return 0;
  std::size_t dropped = 0;
  // With a 100-byte bound and a 60-byte event and a 30-byte answer queued, a 50-byte event evicts
  // the 60: 30 + 50 fits, and 1 is returned.
  while (!fits(frame.size())) {
    auto oldest = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.event; });
    if (oldest == items_.end()) return dropped + 1;
    bytes_ -= oldest->frame.size();
    items_.erase(oldest);
    ++dropped;
  }
  append(std::move(frame), true);
  return dropped;
}

}  // namespace corvanta::daemon::ws_server
