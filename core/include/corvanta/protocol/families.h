#pragma once
// The message families (one per schema file) and what the schema says about
// them beyond the records: the subsystem that serves each family, the family
// of each kind, and the channels each event is delivered on.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/subscription_channel.h"

namespace corvanta::protocol {

// Family names in declared order ("tasks"), and the user-facing name of the
// subsystem that serves each ("tasks, agent workers and mission control").
std::span<const std::string_view> family_names();
std::string_view family_name(Family f);
std::string_view family_subsystem(Family f);

Family request_family(RequestKind k);
Family response_family(ResponseKind k);
Family event_family(EventKind k);

// The answer to a request whose family's subsystem this program does not
// carry: 500 as for any handler that cannot do its work, and not
// recoverable, since asking again cannot help.
WsResponse not_available_response(RequestKind k);

// One channel an event is delivered on: the channel, and the text members of
// its data whose values, joined with ':', make the channel's id (none for a
// channel without id).
struct EventChannelRule {
  SubscriptionChannel::Kind channel;
  std::size_t member_count;
  std::string_view members[2];
};

// The channels of an event kind, in the schema's order.
std::span<const EventChannelRule> event_channel_rules(EventKind k);
// The family whose scope admits a channel, as the family's schema names its
// channels: the family of the requests that read what the channel carries
// (a session's chat, a project, a terminal). None for System, which carries
// events of every family: there each event's own family decides.
std::optional<Family> channel_family(SubscriptionChannel::Kind channel);
// The channel that `rule` names for this event; nullopt when the data lacks
// a member the id is made of (the event cannot pass that channel then).
std::optional<SubscriptionChannel> event_channel(const WsEvent& event, const EventChannelRule& rule);

}  // namespace corvanta::protocol
