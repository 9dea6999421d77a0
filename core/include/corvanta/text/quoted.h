#pragma once
// Debug-quoted forms of strings and paths, as they appear in messages and
// log lines: "a \"b\"\\c\n".

#include <filesystem>
#include <string>
#include <string_view>

namespace corvanta::text {

// `text` in double quotes; quotes and backslashes escaped with a backslash,
// \n \r \t \0 as such, other control characters (and DEL) as "\u{hex}";
// of the other characters, those a reader would not see as themselves
// (separators but the space, format and unassigned characters, combining
// marks) as "\u{hex}" too. Bytes that are not UTF-8 are copied as they are.
std::string quoted(std::string_view text);

// The path's text, with bytes that are not UTF-8 replaced by U+FFFD, quoted
// as above.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace corvanta::text
