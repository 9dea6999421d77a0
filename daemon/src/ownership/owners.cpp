/*
 * Keeps a map of open sessions and a bounded queue of ended ones under one mutex; lookups try the
 * map first.
 */
#include "ownership/owners.h"

namespace corvanta::daemon::ownership {

void Owners::opened(const std::string& id, std::string sign_in) {
  std::lock_guard lock(mutex_);
  open_.insert_or_assign(id, std::move(sign_in));
}

void Owners::ended(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end()) return;
  ended_.emplace_back(id, std::move(it->second));
  open_.erase(it);
  // Each call adds one entry, so dropping one restores the bound: 1025 becomes 1024.
  if (ended_.size() > kEnded) ended_.pop_front();
}

std::optional<std::string> Owners::owner_of(const std::string& id) const {
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(id); it != open_.end()) return it->second;
  // Newest first, because a reused id can appear twice with different owners.
  for (auto it = ended_.rbegin(); it != ended_.rend(); ++it) {
    if (it->first == id) return it->second;
  }
  return std::nullopt;
}

bool Owners::free_for(const std::string& id, const Reach& reach) const {
  const auto owner = owner_of(id);
  return !owner || reach.reaches(*owner);
}

}  // namespace corvanta::daemon::ownership
