#include "ws_server/subscriptions.h"

#include <functional>
#include <mutex>
#include <string>

#include "corvanta/protocol/families.h"
#include "corvanta/protocol/terminals.h"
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

bool SubscriptionSet::follows(const protocol::WsEvent& event) const {
  if (!own_terminal_) return true;
  const std::string* terminal = nullptr;
  if (const auto* output = protocol::record_of<protocol::EventKind::PtyOutput>(event)) {
    terminal = &output->terminal_id;
  } else if (const auto* exited = protocol::record_of<protocol::EventKind::PtyExited>(event)) {
    terminal = &exited->terminal_id;
  }
  return terminal == nullptr || own_terminal_(*terminal).value_or(false);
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
