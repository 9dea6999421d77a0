#include "events/stream_gauges.h"

#include <utility>

namespace corvanta::daemon::events {

std::shared_ptr<void> StreamGauge::hold(std::size_t bytes) {
  queued_.fetch_add(bytes, std::memory_order_acq_rel);
  // the hold keeps the gauge: a copy may outlive the stream's source
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), bytes](void*) { self->release(bytes); });
}

void StreamGauge::release(std::size_t bytes) {
  const std::size_t left = queued_.fetch_sub(bytes, std::memory_order_acq_rel) - bytes;
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    // checked under the lock that when_at_most() waits under, so a resume
    // is never missed between its check and its wait
    if (!resume_ || left > low_) return;
    resume = std::exchange(resume_, nullptr);
  }
  resume();
}

void StreamGauge::when_at_most(std::size_t low, std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (queued() > low) {
      low_ = low;
      resume_ = std::move(resume);
      return;
    }
    resume_ = nullptr;
  }
  resume();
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
  if (it != gauges_.end() && it->second.lock() == gauge) gauges_.erase(it);
}

std::shared_ptr<void> StreamGauges::hold(std::string_view id, std::size_t bytes) const {
  std::shared_ptr<StreamGauge> gauge;
  {
    std::lock_guard lock(mutex_);
    auto it = gauges_.find(std::string(id));
    if (it == gauges_.end()) return nullptr;
    gauge = it->second.lock();
  }
  return gauge ? gauge->hold(bytes) : nullptr;
}

}  // namespace corvanta::daemon::events
