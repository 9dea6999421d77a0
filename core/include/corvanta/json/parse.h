#pragma once
// Reading JSON text into the value tree.

#include <cstddef>
#include <span>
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

// Skipped values nest at most this deep: the parser recurses on the call
// stack, and this many levels stay far below a thread's stack.
inline constexpr std::size_t stack_safe_depth = 4096;

// As parse, for a document whose top level is an object of which only the
// members named in kept_keys matter: the values of the other members are
// checked for syntax only, up to stack_safe_depth levels whatever
// max_depth is, and are held as null (their spans still cover their text).
// max_depth applies to the rest. A top level that is not an object is read as parse reads it.
Result<Value> parse_skipping(std::string_view text, std::size_t max_depth, std::span<const std::string_view> kept_keys);

}  // namespace corvanta::json
