#pragma once
// AutonomyMode: how freely the agents may act. On the wire the variant's
// name as a string ("SemiAuto"); also read from an object whose only key is
// the name with null or an empty object as its value. Names compare with
// their case; numbers are refused (the generic enum reader would take them).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json/value.h"

namespace corvanta::protocol {

enum class AutonomyMode : std::uint8_t { Supervised, SemiAuto, FullAuto };

std::string_view to_string(AutonomyMode m);
// The mode of an exact name, none for any other text.
std::optional<AutonomyMode> autonomy_mode_named(std::string_view name);

bool read_value(const json::Value& v, AutonomyMode& out, std::string& err);
void write_value(std::string& out, AutonomyMode m);

}  // namespace corvanta::protocol
