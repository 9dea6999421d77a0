#pragma once
// SubscriptionChannel: what a connection subscribes to. On the wire an
// adjacently tagged enum: {"channel":"Session","id":"..."}; the ten channels
// that name a session, project, bot or the like carry an id, the other seven
// none ({"channel":"System"}).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvanta/json/value.h"

namespace corvanta::protocol {

struct SubscriptionChannel {
  enum class Kind : std::uint8_t {
    Session,
    Project,
    System,
    Agents,
    Tasks,
    Builds,
    Changelog,
    AgentActivity,
    Checkpoints,
    Debug,
    Pty,
    Bots,
    SidekickActivity,
    BotApprovals,
    TestFlows,
    Comms,
    CommsChannel,
  };
  Kind channel = Kind::System;
  std::string id;  // empty for the channels without an id

  bool operator==(const SubscriptionChannel&) const = default;
};

// The 17 channel names in declared order.
std::span<const std::string_view> subscription_channel_names();
// Whether the channel carries an id.
bool has_id(SubscriptionChannel::Kind k);

// Reads one channel; false with the message in err when refused.
bool read_value(const json::Value& v, SubscriptionChannel& out, std::string& err);
// Appends {"channel":..} or {"channel":..,"id":..}.
void write_value(std::string& out, const SubscriptionChannel& c);

}  // namespace corvanta::protocol
