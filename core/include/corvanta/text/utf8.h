#pragma once
// UTF-8 checks, repair and trimming, and whole-file UTF-8 reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::text {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view text);

// `text` with each byte that starts no valid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// `text` (valid UTF-8) without leading and trailing Unicode white space
// (the White_Space property: ASCII space and controls \t..\r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode_whitespace(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a character (continuation bytes at the cut go with it).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Outside text (an error body from a service, a child's error output) as
// it may travel into events, log lines, stores and answers: whole when it
// is at most `max_bytes`, else its first `max_bytes` at most (cut at a
// character's start) followed by "… (cut, N bytes)", N being the whole
// text's length. Bytes that are not UTF-8 become U+FFFD.
inline constexpr std::size_t kOutsideTextBytes = 4096;
std::string cut_outside_text(std::string_view text, std::size_t max_bytes = kOutsideTextBytes);

// The words of `text` (valid UTF-8): the runs between runs of the same
// Unicode white space; leading and trailing white space gives no word.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The whole file as text, read by files::read_regular (no waiting on a FIFO
// or a device, bounded size). Throws std::system_error as that does, and for
// bytes that are not UTF-8 ("stream did not contain valid UTF-8").
std::string read_utf8_file(const std::filesystem::path& path);

// The value of an environment variable; one that is unset or not valid
// UTF-8 counts as missing.
std::optional<std::string> utf8_env(const char* name);

// A whole number from an environment variable, for the settings that take
// one (a time limit a test sets short, say). Unset: no value. Set to anything
// but a whole number from min to max: no value either, and rejected holds
// the text, for the caller's warning.
struct EnvNumber {
  std::optional<std::uint64_t> value;
  std::optional<std::string> rejected;
};
EnvNumber env_whole_number(const char* name, std::uint64_t min, std::uint64_t max);

}  // namespace corvanta::text
