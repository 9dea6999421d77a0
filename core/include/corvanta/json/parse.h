#pragma once
// Reading JSON text into the value tree.

#include <cstddef>
#include <string_view>

#include "corvanta/json/error.h"
#include "corvanta/json/value.h"

namespace corvanta::json {

// At most this many nested arrays and objects, the outermost being level 1.
inline constexpr std::size_t default_max_depth = 127;

// Reads one JSON document (surrounding white space allowed, nothing else).
// A failure is an Error that is already located (line and column set):
// syntax texts such as "expected `:`", "EOF while parsing an object",
// "trailing comma", "invalid escape", "trailing characters", and
// "recursion limit exceeded" when an array or object opens level
// max_depth + 1. Integer literals without a minus sign become u64, with one
// i64 (-0 is the double -0.0, as are integers too large for 64 bits).
Result<Value> parse(std::string_view text, std::size_t max_depth = default_max_depth);

}  // namespace corvanta::json
