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
  // Whether the terminal of an id is the connection's sign-in's (true),
  // another's (false), or no terminal's that the daemon knows (nullopt).
  using TerminalOwnership = std::function<std::optional<bool>(const std::string& terminal_id)>;

  // The connection's token: which channels it may hold, which events pass
  // them. With `own_terminal`, a terminal's events pass only when its
  // terminal is the connection's sign-in's.
  explicit SubscriptionSet(Scopes scopes, TerminalOwnership own_terminal = {})
      : scopes_(std::move(scopes)), own_terminal_(std::move(own_terminal)) {}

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
  // False for an event of a terminal the connection may not follow.
  bool follows(const protocol::WsEvent& event) const;
  // Whether the terminal of `terminal_id` is another sign-in's (one the
  // connection may not follow even before it has output).
  bool others_terminal(const std::string& terminal_id) const {
    return own_terminal_ && own_terminal_(terminal_id) == std::optional<bool>(false);
  }
  const Scopes& scopes() const { return scopes_; }

 private:
  const Scopes scopes_;
  const TerminalOwnership own_terminal_;
  mutable std::shared_mutex mutex_;
  Subscriptions set_;
};

// True when the set holds at least one of the channels that the event's
// variant is delivered on, and the scopes let the event through that
// channel. An empty set passes nothing.
bool event_matches_subscriptions(const protocol::WsEvent& event, const Subscriptions& subscriptions,
                                 const Scopes& scopes);

}  // namespace corvanta::daemon::ws_server
