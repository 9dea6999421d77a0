#pragma once
// The cut that keeps lower-layer error texts short for the front end.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta::desktop::reviewer::enterprise {

inline constexpr std::size_t kMessageLimit = 200;

// The first `limit` Unicode scalar values of `text` (valid UTF-8), never
// cutting inside a character; shorter texts unchanged.
std::string truncate_message(std::string_view text, std::size_t limit = kMessageLimit);

}  // namespace corvanta::desktop::reviewer::enterprise
