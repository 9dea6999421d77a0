#include "ws_server/scopes.h"

#include "corvanta/protocol/families.h"

namespace corvanta::daemon::ws_server {

using protocol::Family;
using Channel = protocol::SubscriptionChannel::Kind;

std::optional<Family> channel_family(Channel channel) {
  switch (channel) {
    // a chat turn's chunks, tool calls, approvals and agent activity
    case Channel::Session: return Family::chat;
    case Channel::AgentActivity: return Family::chat;
    // checkpoints are listed and reverted with the session requests
    case Channel::Checkpoints: return Family::sessions;
    // a project's events and changelog (GetChangelog)
    case Channel::Project: return Family::projects;
    case Channel::Changelog: return Family::projects;
    // the task board, and the agents that work its tasks (ListAgents, SpawnAgent)
    case Channel::Tasks: return Family::tasks;
    case Channel::Agents: return Family::tasks;
    case Channel::Builds: return Family::dev_servers;
    case Channel::Debug: return Family::terminals;
    case Channel::Pty: return Family::terminals;
    case Channel::Bots: return Family::bots;
    case Channel::SidekickActivity: return Family::bots;
    case Channel::BotApprovals: return Family::bots;
    case Channel::TestFlows: return Family::test_flows;
    case Channel::Comms: return Family::comms;
    case Channel::CommsChannel: return Family::comms;
    case Channel::System: return std::nullopt;
  }
  return std::nullopt;
}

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
  const auto family = channel_family(channel);
  return !family || admit(*family);
}

bool Scopes::admit(Channel channel, protocol::EventKind event) const {
  const auto family = channel_family(channel);
  return admit(family ? *family : protocol::event_family(event));
}

}  // namespace corvanta::daemon::ws_server
