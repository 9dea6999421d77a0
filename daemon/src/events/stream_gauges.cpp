/*
 * Counts the bytes that clients still hold of a stream's events and wakes the stream's source once
 * they have drained. A hold adds its bytes at once, and its deleter passes them to release(),
 * which may run the callback parked by when_at_most(). The registry maps ids to gauges weakly, so
 * a gauge lives only through its source and its holds.
 */
#include "events/stream_gauges.h"

#include <cstdint>
#include <utility>

namespace corvanta::daemon::events {

std::shared_ptr<void> StreamGauge::hold(std::size_t bytes) {
  queued_.fetch_add(bytes, std::memory_order_acq_rel);
  // the hold keeps the gauge: a copy may outlive the stream's source
  return std::shared_ptr<void>(nullptr,
                               [self = shared_from_this(), bytes](void*) { self->release(self->queued_, bytes); });
}

std::shared_ptr<void> StreamGauge::hold_unsent(std::size_t bytes) {
  unsent_.fetch_add(bytes, std::memory_order_acq_rel);
  // The pointer is null, yet shared_ptr still runs the deleter when the last copy goes; a live
  // hold therefore tests false.
  return std::shared_ptr<void>(nullptr,
                               [self = shared_from_this(), bytes](void*) { self->release(self->unsent_, bytes); });
}

void StreamGauge::release(std::atomic<std::size_t>& counter, std::size_t bytes) {
  // Subtracted before the lock is taken: a when_at_most() that checks later sees the new count,
  // and one that checked earlier has already parked its callback.
  counter.fetch_sub(bytes, std::memory_order_acq_rel);
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    // checked under the lock that when_at_most() waits under, so a resume
    // is never missed between its check and its wait
    if (!resume_ || !low_enough()) return;
    // Emptied under the lock, so two concurrent releases can't both run it.
    resume = std::exchange(resume_, nullptr);
  }
  // Called unlocked, as it may call when_at_most() again, which takes mutex_.
  resume();
}

void StreamGauge::when_at_most(std::size_t low, std::function<void()> resume) {
  // No unsent count exceeds SIZE_MAX, so queued() alone decides.
  when_at_most(low, SIZE_MAX, std::move(resume));
}

void StreamGauge::when_at_most(std::size_t low, std::size_t unsent_low, std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    low_ = low;
    unsent_low_ = unsent_low;
    if (!low_enough()) {
      resume_ = std::move(resume);
      return;
    }
    resume_ = nullptr;
  }
  resume();
}

bool StreamGauge::source_waits() {
  std::lock_guard lock(mutex_);
  return resume_ != nullptr;
}

std::shared_ptr<StreamGauge> StreamGauges::open(const std::string& id) {
  auto gauge = std::make_shared<StreamGauge>();
  std::lock_guard lock(mutex_);
  // the weak entries of streams gone meanwhile go with this one
  std::erase_if(gauges_, [](const auto& entry) { return entry.second.expired(); });
  gauges_[id] = gauge;
  return gauge;
}

void StreamGauges::close(const std::string& id, const std::shared_ptr<StreamGauge>& gauge) {
  std::lock_guard lock(mutex_);
  auto it = gauges_.find(id);
  // After a reopen the id maps to a newer gauge, which a late close of the old one must leave in
  // place.
  if (it != gauges_.end() && it->second.lock() == gauge) gauges_.erase(it);
}

std::shared_ptr<StreamGauge> StreamGauges::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = gauges_.find(std::string(id));
  return it == gauges_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<void> StreamGauges::hold(std::string_view id, std::size_t bytes) const {
  auto gauge = find(id);
  return gauge ? gauge->hold(bytes) : nullptr;
}

std::shared_ptr<void> StreamGauges::hold_unsent(std::string_view id, std::size_t bytes) const {
  auto gauge = find(id);
  return gauge ? gauge->hold_unsent(bytes) : nullptr;
}

bool StreamGauges::source_waits(std::string_view id) const {
  auto gauge = find(id);
  return gauge && gauge->source_waits();
}

}  // namespace corvanta::daemon::events
