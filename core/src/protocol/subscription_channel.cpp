/*
 * Converts a subscription channel to and from JSON. Reading accepts an object with "channel" and
 * "id" or an array holding the two in that order, and both forms share the same helpers for name
 * and id. Writing produces the object form only. has_id decides for both directions whether a
 * channel carries an id.
 */
#include "corvanta/protocol/subscription_channel.h"

#include "protocol/value_access.h"

namespace corvanta::protocol {
namespace {

// Indexed by the numeric value of Kind, so a new channel needs the same position here and in the
// enum. The index error text in read_channel holds the length, 17, as a literal.
constexpr std::string_view names[] = {"Session", "Project",     "System",           "Agents",       "Tasks",
                                      "Builds",  "Changelog",   "AgentActivity",    "Checkpoints",  "Debug",
                                      "Pty",     "Bots",        "SidekickActivity", "BotApprovals", "TestFlows",
                                      "Comms",   "CommsChannel"};
constexpr std::string_view shape = "adjacently tagged enum SubscriptionChannel";

bool read_channel(const json::Value& v, SubscriptionChannel::Kind& k, std::string& err) {
  if (v.is_string()) {
    for (std::size_t i = 0; i < std::size(names); ++i)
      if (names[i] == v.as_string()) {
        k = static_cast<SubscriptionChannel::Kind>(i);
        return true;
      }
    err = json::unknown_variant(v.as_string(), names);
    return false;
  }
  if (v.is_u64()) {
    if (v.as_u64() < std::size(names)) {
      k = static_cast<SubscriptionChannel::Kind>(v.as_u64());
      return true;
    }
    err = json::invalid_value(json::describe(v), "variant index 0 <= i < 17");
    return false;
  }
  err = detail::invalid_type(v, "variant identifier");
  return false;
}

// The content of "id": a string for the channels that carry one, absent or
// null for the others.
bool read_id(SubscriptionChannel& out, const json::Value* id, std::string& err) {
  // Relies on out.channel being set already, so callers must decode the channel first.
  if (has_id(out.channel)) {
    if (!id) {
      err = json::missing_field("id");
      return false;
    }
    return detail::read_string(*id, out.id, err);
  }
  // Drops an id left from an earlier use of out, since this channel has none.
  out.id.clear();
  if (!id || id->is_null()) return true;
  err = detail::invalid_type(*id,
                             "unit variant SubscriptionChannel::" + std::string(names[static_cast<int>(out.channel)]));
  return false;
}

}  // namespace

std::span<const std::string_view> subscription_channel_names() { return names; }

bool has_id(SubscriptionChannel::Kind k) {
  using K = SubscriptionChannel::Kind;
  switch (k) {
    case K::System:
    case K::Agents:
    case K::Tasks:
    case K::Builds:
    case K::Changelog:
    case K::BotApprovals:
    case K::TestFlows: return false;
    // A kind not listed above carries an id, so a new channel without one must be added to the
    // list.
    default: return true;
  }
}

bool read_value(const json::Value& v, SubscriptionChannel& out, std::string& err) {
  if (v.is_object()) {
    const json::Value* channel = nullptr;
    const json::Value* id = nullptr;
    for (const auto& m : v.as_object()) {
      if (m.name == "channel") {
        if (channel) {
          err = json::duplicate_field("channel");
          return false;
        }
        // The id is only remembered here, because it may come before the channel that decides how
        // to read it.
        channel = &m.value;
        if (!read_channel(m.value, out.channel, err)) return false;
      } else if (m.name == "id") {
        if (id) {
          err = json::duplicate_field("id");
          return false;
        }
        id = &m.value;
      }
    }
    if (!channel) {
      err = json::missing_field("channel");
      return false;
    }
    return read_id(out, id, err);
  }
  if (v.is_array()) {
    const auto& e = v.as_array();
    if (e.empty()) {
      err = json::invalid_length(0, shape);
      return false;
    }
    if (!read_channel(e[0], out.channel, err)) return false;
    // The array form needs its second element even for a channel without an id: ["Tasks", null] is
    // read, while ["Tasks"] fails with length 1.
    if (e.size() < 2) {
      err = json::invalid_length(1, shape);
      return false;
    }
    if (!read_id(out, &e[1], err)) return false;
    // Checked last, so a bad channel or id is reported ahead of surplus elements.
    if (e.size() > 2) {
      err = json::invalid_length(e.size(), "2 elements in sequence");
      return false;
    }
    return true;
  }
  err = detail::invalid_type(v, shape);
  return false;
}

void write_value(std::string& out, const SubscriptionChannel& c) {
  out += "{\"channel\":";
  detail::write_string(out, names[static_cast<int>(c.channel)]);
  if (has_id(c.channel)) {
    out += ",\"id\":";
    detail::write_string(out, c.id);
  }
  out += '}';
}

}  // namespace corvanta::protocol
