#pragma once
// A connection's subscriptions and the rule that decides which events pass
// them (by session, project, terminal or channel).

#include <cstddef>
#include <shared_mutex>
#include <span>
#include <unordered_set>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/subscription_channel.h"

namespace corvanta::daemon::ws_server {

struct SubscriptionChannelHash {
  std::size_t operator()(const protocol::SubscriptionChannel& c) const noexcept;
};

using Subscriptions = std::unordered_set<protocol::SubscriptionChannel, SubscriptionChannelHash>;

// The set shared by a connection's request loop and its forwarder. The lock
// is held only to change or copy the set, never across a wait.
class SubscriptionSet {
 public:
  // Inserts every channel under one write lock.
  void subscribe(std::span<const protocol::SubscriptionChannel> channels);
  // Removes each channel under a write lock of its own.
  void unsubscribe(std::span<const protocol::SubscriptionChannel> channels);
  Subscriptions snapshot() const;
  // event_matches_subscriptions over the set as it is now, under a read
  // lock: the forwarder asks this once per event, with no copy of the set.
  bool matches(const protocol::WsEvent& event) const;

 private:
  mutable std::shared_mutex mutex_;
  Subscriptions set_;
};

// True when the set holds at least one of the channels that the event's
// variant is delivered on. An empty set passes nothing.
bool event_matches_subscriptions(const protocol::WsEvent& event, const Subscriptions& subscriptions);

}  // namespace corvanta::daemon::ws_server
