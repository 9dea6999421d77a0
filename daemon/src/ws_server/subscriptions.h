#pragma once
// A connection's subscriptions and the rule that decides which events pass
// them (by session, project, terminal or channel, and the token's scopes).

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_set>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/subscription_channel.h"
#include "ws_server/scopes.h"

namespace corvanta::daemon::ws_server {

struct SubscriptionChannelHash {
  std::size_t operator()(const protocol::SubscriptionChannel& c) const noexcept;
};

using Subscriptions = std::unordered_set<protocol::SubscriptionChannel, SubscriptionChannelHash>;

// The set shared by a connection's request loop and its forwarder. The lock
// is held only to change or copy the set, never across a wait.
class SubscriptionSet {
 public:
  // The connection's token: which channels it may hold, which events pass them.
  explicit SubscriptionSet(Scopes scopes) : scopes_(std::move(scopes)) {}

  // Inserts every channel under one write lock; when the scopes do not
  // admit one of them, inserts none and returns the first such.
  std::optional<protocol::SubscriptionChannel::Kind> subscribe(std::span<const protocol::SubscriptionChannel> channels);
  // Removes each channel under a write lock of its own.
  void unsubscribe(std::span<const protocol::SubscriptionChannel> channels);
  Subscriptions snapshot() const;
  bool contains(const protocol::SubscriptionChannel& channel) const;
  // event_matches_subscriptions over the set as it is now, under a read
  // lock: the forwarder asks this once per event, with no copy of the set.
  bool matches(const protocol::WsEvent& event) const;
  const Scopes& scopes() const { return scopes_; }

 private:
  const Scopes scopes_;
  mutable std::shared_mutex mutex_;
  Subscriptions set_;
};

// True when the set holds at least one of the channels that the event's
// variant is delivered on, and the scopes let the event through that
// channel. An empty set passes nothing.
bool event_matches_subscriptions(const protocol::WsEvent& event, const Subscriptions& subscriptions,
                                 const Scopes& scopes);

}  // namespace corvanta::daemon::ws_server
