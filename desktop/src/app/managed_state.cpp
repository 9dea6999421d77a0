#include "app/managed_state.h"

#include <exception>
#include <stdexcept>

namespace corvanta::desktop::app {

SttState::Guard::Guard(std::unique_lock<std::mutex> lock, Record* record, bool* poisoned)
    : lock_(std::move(lock)), record_(record), poisoned_(poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {}

SttState::Guard::~Guard() {
  // leaving by an exception: the record may be half changed, so no later
  // holder may trust it
  if (std::uncaught_exceptions() > exceptions_at_entry_) *poisoned_ = true;
}

SttState::SttState() : shared_(std::make_shared<Shared>()) {}

SttState::Guard SttState::lock() const {
  std::unique_lock lock(shared_->mutex);
  if (shared_->poisoned) throw std::runtime_error("STT lock poisoned: poisoned lock: another task failed inside");
  return Guard(std::move(lock), &shared_->record, &shared_->poisoned);
}

}  // namespace corvanta::desktop::app
