#pragma once
// JSON pointers: one value of a tree named by its path.

#include <string_view>

#include "corvanta/json/value.h"

namespace corvanta::json {

// The value a JSON pointer names in `value` ("/data/tracks"; "~1" stands
// for "/" and "~0" for "~" in a member name; array positions in decimal
// without leading zeros; "" is `value` itself), or nullptr when it names
// nothing. A repeated member name takes its last value, as find_last does.
const Value* pointer(const Value& value, std::string_view path) noexcept;

}  // namespace corvanta::json
