#pragma once
// A file name as it travels in a text: file names are bytes, and a name
// that is not UTF-8 must still reach a client and come back as the same
// bytes. A name that is valid UTF-8 is its own text. In any other name each
// byte that starts no valid UTF-8 sequence is written as U+0000 followed by
// the byte in two lower-case hexadecimal digits ("latin\xE9.txt" is
// "latin\u0000e9.txt" in JSON). No file name holds U+0000, so the form is
// never a real name and needs no escape of its own.

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::text {

// The name's text: `name` itself when it is valid UTF-8.
std::string file_name_text(std::string_view name);

// The bytes a name's text stands for; none, with the reason in `why`, when
// the text is not one file_name_text writes: a U+0000 not followed by two
// lower-case hexadecimal digits, or a byte written so that UTF-8 would have
// carried it (an ASCII byte, a sequence that is valid as it stands).
std::optional<std::string> file_name_bytes(std::string_view text, std::string* why = nullptr);

}  // namespace corvanta::text
