#pragma once
// The directory of daemons ("nodes") that clients told this daemon about.
// It records what was registered (RegisterNode takes only an address that
// answered, ListNodes asks each again), and it lives in memory only, empty
// after every start.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace corvanta::daemon {

struct RegisteredNode {
  std::string id;  // version-4 UUID, also the key
  std::string name;
  std::string address;  // as the client gave it, not parsed
  std::string version;
  std::string platform;
  std::vector<std::string> capabilities;
  std::chrono::sys_time<std::chrono::nanoseconds> last_seen{};
};

class NodeRegistry {
 public:
  // Registrations are never removed: without a bound a client could grow
  // the daemon's memory without end.
  static constexpr std::size_t kMaxNodes = 1000;

  // Stores the node under its id (replacing one under the same id); false,
  // storing nothing, when kMaxNodes other nodes are held already.
  bool add(RegisteredNode node) {
    std::unique_lock lock(mutex_);
    if (nodes_.size() >= kMaxNodes && !nodes_.contains(node.id)) return false;
    std::string id = node.id;
    nodes_.insert_or_assign(std::move(id), std::move(node));
    return true;
  }

  // A copy of every node, by id.
  std::vector<RegisteredNode> list() const {
    std::shared_lock lock(mutex_);
    std::vector<RegisteredNode> out;
    out.reserve(nodes_.size());
    for (const auto& [id, node] : nodes_) out.push_back(node);
    return out;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, RegisteredNode> nodes_;
};

}  // namespace corvanta::daemon
