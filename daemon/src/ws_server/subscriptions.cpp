#include "ws_server/subscriptions.h"

#include <functional>
#include <mutex>
#include <string>

#include "corvanta/protocol/families.h"
#include "corvanta/protocol/variants.h"

namespace corvanta::daemon::ws_server {

using protocol::SubscriptionChannel;

std::size_t SubscriptionChannelHash::operator()(const SubscriptionChannel& c) const noexcept {
  return std::hash<std::string>{}(c.id) * 31 + static_cast<std::size_t>(c.channel);
}

std::optional<SubscriptionChannel::Kind> SubscriptionSet::subscribe(std::span<const SubscriptionChannel> channels) {
  for (const auto& c : channels) {
    if (!scopes_.admit(c.channel)) return c.channel;
  }
  std::unique_lock lock(mutex_);
  for (const auto& c : channels) set_.insert(c);
  return std::nullopt;
}

void SubscriptionSet::unsubscribe(std::span<const SubscriptionChannel> channels) {
  for (const auto& c : channels) {
    std::unique_lock lock(mutex_);
    set_.erase(c);
  }
}

Subscriptions SubscriptionSet::snapshot() const {
  std::shared_lock lock(mutex_);
  return set_;
}

bool SubscriptionSet::contains(const protocol::SubscriptionChannel& channel) const {
  std::shared_lock lock(mutex_);
  return set_.contains(channel);
}

bool SubscriptionSet::matches(const protocol::WsEvent& event) const {
  {
    std::shared_lock lock(mutex_);
    if (!event_matches_subscriptions(event, set_, scopes_)) return false;
  }
  return follows(event);
}

bool session_channel(SubscriptionChannel::Kind channel) {
  return channel == SubscriptionChannel::Kind::Pty || channel == SubscriptionChannel::Kind::Debug;
}

bool SubscriptionSet::follows(const protocol::WsEvent& event) const {
  if (!owner_) return true;
  // every session channel the event goes on names its session, whichever
  // channel it reaches this connection through (a debugger event comes
  // through its project's too); a session the daemon does not know is
  // no one's to follow
  for (const auto& rule : protocol::event_channel_rules(event.kind)) {
    if (!session_channel(rule.channel)) continue;
    const auto channel = protocol::event_channel(event, rule);
    if (!channel || owner_(channel->channel, channel->id) != sign_in_) return false;
  }
  return true;
}

bool SubscriptionSet::others_session(const SubscriptionChannel& channel) const {
  if (!owner_ || !session_channel(channel.channel)) return false;
  const auto owner = owner_(channel.channel, channel.id);
  return owner && *owner != sign_in_;
}

bool event_matches_subscriptions(const protocol::WsEvent& event, const Subscriptions& subscriptions,
                                 const Scopes& scopes) {
  if (subscriptions.empty()) return false;
  // the schema's channels of the event's kind, in its order; an event without
  // the member that names a channel cannot pass that channel
  for (const auto& rule : protocol::event_channel_rules(event.kind)) {
    auto channel = protocol::event_channel(event, rule);
    if (channel && subscriptions.contains(*channel) && scopes.admit(channel->channel, event.kind)) return true;
  }
  return false;
}

}  // namespace corvanta::daemon::ws_server
