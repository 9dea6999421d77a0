#pragma once
// A connection's subscriptions and the rule that decides which events pass
// them (by session, project, terminal or channel, and the token's scopes).

#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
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
  // The sign-in of the session a channel's id names, for the channels of
  // sessions that belong to one sign-in (session_channel); none for an id
  // no session the daemon knows had.
  using SessionOwner =
      std::function<std::optional<std::string>(protocol::SubscriptionChannel::Kind channel, const std::string& id)>;

  // The connection's token: which channels it may hold, which events pass
  // them. With `owner`, an event of a session passes only when the session
  // is `sign_in`'s, whichever channel it comes through.
  explicit SubscriptionSet(Scopes scopes, std::string sign_in = {}, SessionOwner owner = {})
      : scopes_(std::move(scopes)), sign_in_(std::move(sign_in)), owner_(std::move(owner)) {}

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
  // False for an event of a session the connection may not follow.
  bool follows(const protocol::WsEvent& event) const;
  // Whether `channel` names another sign-in's session (one the connection
  // may not follow even before it has output).
  bool others_session(const protocol::SubscriptionChannel& channel) const;
  const Scopes& scopes() const { return scopes_; }

 private:
  const Scopes scopes_;
  const std::string sign_in_;
  const SessionOwner owner_;
  mutable std::shared_mutex mutex_;
  Subscriptions set_;
};

// Whether the ids of `channel` name sessions that belong to one sign-in:
// a terminal (Pty), a debug session (Debug).
bool session_channel(protocol::SubscriptionChannel::Kind channel);

// True when the set holds at least one of the channels that the event's
// variant is delivered on, and the scopes let the event through that
// channel. An empty set passes nothing.
bool event_matches_subscriptions(const protocol::WsEvent& event, const Subscriptions& subscriptions,
                                 const Scopes& scopes);

}  // namespace corvanta::daemon::ws_server
