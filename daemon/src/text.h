#pragma once
// Small text checks shared by the daemon's readers.

#include <string>
#include <string_view>

namespace corvanta::daemon::text {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s);

// `s` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view s);

// `s` in double quotes with backslash escapes, as paths appear in log lines.
std::string quoted(std::string_view s);

}  // namespace corvanta::daemon::text
