#pragma once
// Unicode case mapping and character classes (ICU): full lower-casing, as
// search and ranking compare texts, and the alphanumeric test of word and
// identifier characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta::text {

// `text` (valid UTF-8) with the full Unicode lower-case mapping of the root
// locale: one character may become several ("İ" gives "i̇"), and a final
// capital sigma becomes "ς".
std::string to_lower(std::string_view text);

// `text` (valid UTF-8) with the full Unicode upper-case mapping of the root
// locale ("ß" gives "SS").
std::string to_upper(std::string_view text);

// Alphabetic (the Alphabetic property) or numeric (general category Nd, Nl
// or No): letters of every script and every kind of digit.
bool is_alphanumeric(char32_t c);

// Decodes the character of valid UTF-8 `text` at byte `i` and moves `i`
// past it.
char32_t next_code_point(std::string_view text, std::size_t& i);

// The number of characters (code points) of valid UTF-8 `text`.
std::size_t code_point_count(std::string_view text);

}  // namespace corvanta::text
