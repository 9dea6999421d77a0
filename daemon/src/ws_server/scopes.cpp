#include "ws_server/scopes.h"

#include "corvanta/protocol/families.h"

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
  if (kind == protocol::RequestKind::Ping || kind == protocol::RequestKind::Handshake) return true;
  return admit(protocol::request_family(kind));
}

bool Scopes::admit(Channel channel) const {
  const auto family = protocol::channel_family(channel);
  return !family || admit(*family);
}

bool Scopes::admit(Channel channel, protocol::EventKind event) const {
  const auto family = protocol::channel_family(channel);
  return admit(family ? *family : protocol::event_family(event));
}

}  // namespace corvanta::daemon::ws_server
