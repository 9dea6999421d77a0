/*
 * Converts a recovery action to and from a JSON object whose "kind" member selects the variant.
 * Reading settles the kind first and looks for the delay in a second pass, so the order of members
 * does not matter. Writing takes its names from the table that reading searches.
 */
#include "corvanta/protocol/recovery_action.h"

#include "protocol/value_access.h"

namespace corvanta::protocol {
namespace {

// Positions equal the numeric values of Kind, so the order must match the enum. The index error
// text in read_kind spells out the length as 4.
constexpr std::string_view names[] = {"reAuthenticate", "retry", "compactHistory", "resend"};

// Accepts a name or its index: "retry" stops the search at i = 1, and the number 1 gives the same
// kind.
bool read_kind(const json::Value& v, RecoveryAction::Kind& k, std::string& err) {
  std::size_t i = 0;
  if (v.is_string()) {
    for (; i < std::size(names); ++i)
      if (names[i] == v.as_string()) break;
    if (i == std::size(names)) {
      err = json::unknown_variant(v.as_string(), names);
      return false;
    }
  } else if (v.is_u64()) {
    if (v.as_u64() >= std::size(names)) {
      err = json::invalid_value(json::describe(v), "variant index 0 <= i < 4");
      return false;
    }
    i = static_cast<std::size_t>(v.as_u64());
  } else {
    err = detail::invalid_type(v, "variant identifier");
    return false;
  }
  k = static_cast<RecoveryAction::Kind>(i);
  return true;
}

}  // namespace

bool read_value(const json::Value& v, RecoveryAction& out, std::string& err) {
  if (!v.is_object()) {
    err = detail::invalid_type(v, "internally tagged enum RecoveryAction");
    return false;
  }
  const json::Value* kind = nullptr;
  for (const auto& m : v.as_object()) {
    if (m.name != "kind") continue;
    if (kind) {
      err = json::duplicate_field("kind");
      return false;
    }
    kind = &m.value;
  }
  if (!kind) {
    err = json::missing_field("kind");
    return false;
  }
  if (!read_kind(*kind, out.kind, err)) return false;
  // Clears a delay left in a reused out. Kinds other than Retry return next, so a "delay_secs"
  // member they carry is ignored, not rejected.
  out.delay_secs = 0;
  if (out.kind != RecoveryAction::Kind::Retry) return true;
  bool seen = false;
  for (const auto& m : v.as_object()) {
    if (m.name != "delay_secs") continue;
    if (seen) {
      err = json::duplicate_field("delay_secs");
      return false;
    }
    seen = true;
    if (!detail::read_u32(m.value, out.delay_secs, err)) return false;
  }
  if (!seen) {
    err = json::missing_field("delay_secs");
    return false;
  }
  return true;
}

void write_value(std::string& out, const RecoveryAction& a) {
  out += "{\"kind\":";
  detail::write_string(out, names[static_cast<int>(a.kind)]);
  if (a.kind == RecoveryAction::Kind::Retry) {
    out += ",\"delay_secs\":";
    detail::write_u32(out, a.delay_secs);
  }
  out += '}';
}

}  // namespace corvanta::protocol
