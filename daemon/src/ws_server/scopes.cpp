/*
 * Turns scope strings into one bit per message family plus a flag for everything; a string that
 * matches neither grants nothing. The public checks map a request, channel or event to its family
 * and ask the private one.
 */
#include "ws_server/scopes.h"

#include "corvanta/protocol/families.h"
#include "corvanta/protocol/paths.h"

namespace corvanta::daemon::ws_server {

using protocol::Family;
using Channel = protocol::SubscriptionChannel::Kind;

Scopes::Scopes(std::span<const std::string> scopes) {
  for (const std::string& scope : scopes) {
    if (scope == "*") all_ = true;
    for (std::size_t f = 0; f < protocol::family_count; ++f) {
      if (scope == protocol::family_name(static_cast<Family>(f))) families_.set(f);
    }
  }
}

bool Scopes::admit(Family family) const { return all_ || families_.test(static_cast<std::size_t>(family)); }

bool Scopes::admit(protocol::RequestKind kind) const {
  using protocol::RequestKind;
  switch (kind) {
    case RequestKind::Ping:
    case RequestKind::Handshake:
    case RequestKind::Subscribe:
    case RequestKind::Unsubscribe:
    case RequestKind::ResumeEvents: return true;
    case RequestKind::ApproveAction:
    case RequestKind::DenyAction:
      if (admit(Family::chat)) return true;
      break;
    default: break;
  }
  // Tested before the family, so that a scope naming the request's family does not open it.
  if (protocol::request_needs_full_token(kind)) return all_;
  return admit(protocol::request_family(kind));
}

bool Scopes::admit(Channel channel) const {
  const auto family = protocol::channel_family(channel);
  return !family || admit(*family);
}

bool Scopes::admit(Channel channel, protocol::EventKind event) const {
  const auto family = protocol::channel_family(channel);
  // A channel without a family is open to subscribe to, yet its events are still filtered, each by
  // its own family.
  return admit(family ? *family : protocol::event_family(event));
}

}  // namespace corvanta::daemon::ws_server
