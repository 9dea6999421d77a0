#pragma once
// A short chat title made locally from a user's message, for when no model
// gives one. Lengths count UTF-8 bytes; blanks are the Unicode White_Space set.

#include <string>
#include <string_view>

namespace corvanta::utils::title_generator {

// The message with its blanks normalised when that is at most 50 bytes; else
// its first sentence when that ends by byte 59; else as many leading words as
// stay under 47 bytes, then "...". Empty for an empty or all-blank message.
std::string fallback_title(std::string_view message);

}  // namespace corvanta::utils::title_generator
