#include "corvanta/protocol/autonomy_mode.h"

#include "protocol/value_access.h"

namespace corvanta::protocol {
namespace {

constexpr std::string_view names[] = {"Supervised", "SemiAuto", "FullAuto"};

bool read_name(std::string_view name, AutonomyMode& out, std::string& err) {
  if (auto m = autonomy_mode_named(name)) {
    out = *m;
    return true;
  }
  err = json::unknown_variant(name, names);
  return false;
}

}  // namespace

std::string_view to_string(AutonomyMode m) { return names[static_cast<int>(m)]; }

std::optional<AutonomyMode> autonomy_mode_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(names); ++i)
    if (names[i] == name) return static_cast<AutonomyMode>(i);
  return std::nullopt;
}

bool read_value(const json::Value& v, AutonomyMode& out, std::string& err) {
  if (v.is_string()) return read_name(v.as_string(), out, err);
  if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.size() != 1) {
      err = json::invalid_value("map", "map with a single key");
      return false;
    }
    const auto& m = *members.begin();
    if (!read_name(m.name, out, err)) return false;
    // a unit variant carries nothing: null or {}
    if (m.value.is_null() || (m.value.is_object() && m.value.as_object().empty())) return true;
    err = detail::field_invalid_type(m.value, "unit variant");
    return false;
  }
  err = detail::field_invalid_type(v, "string or map");
  return false;
}

void write_value(std::string& out, AutonomyMode m) { detail::write_string(out, to_string(m)); }

}  // namespace corvanta::protocol
