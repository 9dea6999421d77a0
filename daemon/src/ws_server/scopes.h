#pragma once
// What a connection's token admits, by its `scopes`: `*` everything; the
// name of a message family that family's requests, and the event channels
// whose events those requests are about. Ping, Handshake and the requests
// that watch (Subscribe, Unsubscribe, ResumeEvents) are every signed-in
// client's: which channels and events a token may watch is the channel
// table's. The requests the schema marks "full" (writing a model tool's or
// a provider's own settings, or pointing the daemon at an address the
// request names: a node, a remote MCP server) are the full token's alone.
// An approval is answered with the scope that shows it (`chat`, whose
// Session channel carries ApprovalRequired) as with its own family's.
// Which family a channel belongs to is the schema's
// (protocol::channel_family).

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
  // Whether the token is the full one ("*"): it may name any place.
  bool full() const { return all_; }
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
