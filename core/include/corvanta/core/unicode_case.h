#pragma once
// Full Unicode case mapping (ICU, root locale): one character may map to
// several ("ß" upper-cases to "SS"). Bytes that are not UTF-8 are taken as
// U+FFFD.

#include <string>
#include <string_view>

namespace corvanta::core {

std::string to_lower_full(std::string_view text);
std::string to_upper_full(std::string_view text);

}  // namespace corvanta::core
