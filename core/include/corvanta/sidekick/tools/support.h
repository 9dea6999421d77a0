#pragma once
// What every sidekick tool shares: its failure type, the four readings of
// a call's arguments, and the cut of a long result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"

namespace corvanta::sidekick::tools {

// A tool's failure; the dispatcher answers "ERROR: {what()}".
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The member `name` when the arguments are an object holding a JSON string
// there; anything else counts as absent.
std::optional<std::string> text_arg(const json::Value& arguments, std::string_view name);
// The member when it is a non-negative JSON integer; a negative or
// fractional number, or any other type, counts as absent.
std::optional<std::uint64_t> count_arg(const json::Value& arguments, std::string_view name);
// Set only when the member is JSON true.
bool flag_arg(const json::Value& arguments, std::string_view name);
// The member as it is (any JSON), or null when absent.
json::Value any_arg(const json::Value& arguments, std::string_view name);
// text_arg, or ToolError "Missing '{name}' argument".
std::string required_text_arg(const json::Value& arguments, std::string_view name);

// A result as pieces: known text, or a run of `gap` bytes that were never
// kept (the middle of a child's flood). A piece holds one or the other.
struct OutputPiece {
  std::string text;
  std::uint64_t gap = 0;
};

// `text` when it fits in max_len bytes; otherwise its first max_len / 2
// bytes, "\n\n... [truncated {n} chars] ...\n\n" with n = length - max_len,
// and its last max_len / 2 bytes, both cuts moved onto character
// boundaries (the head's back, the tail's forward).
std::string cap_output(std::string_view text, std::size_t max_len);
// The same over pieces: the answer equals cap_output of the whole text as
// long as the known text around every gap covers the kept head and tail.
std::string cap_output(const std::vector<OutputPiece>& pieces, std::size_t max_len);

}  // namespace corvanta::sidekick::tools
