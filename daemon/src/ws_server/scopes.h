#pragma once
// What a connection's token admits, by its `scopes`: `*` everything; the
// name of a message family that family's requests, and the event channels
// whose events those requests are about. Ping and Handshake are every
// authenticated client's. Which family a channel belongs to is the
// schema's (protocol::channel_family).

#include <bitset>
#include <optional>
#include <span>
#include <string>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/subscription_channel.h"

namespace corvanta::daemon::ws_server {

class Scopes {
 public:
  explicit Scopes(std::span<const std::string> scopes);

  bool admit(protocol::RequestKind kind) const;
  // Whether the connection may subscribe to the channel (System: always).
  bool admit(protocol::SubscriptionChannel::Kind channel) const;
  // Whether the event may reach the connection through the channel.
  bool admit(protocol::SubscriptionChannel::Kind channel, protocol::EventKind event) const;

 private:
  bool admit(protocol::Family family) const;

  bool all_ = false;
  std::bitset<protocol::family_count> families_;
};

}  // namespace corvanta::daemon::ws_server
