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

namespace {
constexpr std::string_view kRegionTexts[] = {"us", "eu", "ap", "any"};
}

std::string_view region_text(Region r) { return kRegionTexts[static_cast<std::size_t>(r)]; }

std::optional<Region> region_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kRegionTexts); ++i)
    if (kRegionTexts[i] == text) return static_cast<Region>(i);
  return std::nullopt;
}

}  // namespace corvanta::desktop::app
