#pragma once
// Line and field splitting of command output (git's porcelain and numstat
// listings among them).

#include <string_view>
#include <vector>

namespace corvanta::text {

// The text cut after each "\n", a "\r" before it dropped; no empty last line
// for a text that ends in "\n".
std::vector<std::string_view> split_lines(std::string_view text);
// The line cut at each tab; always at least one field.
std::vector<std::string_view> split_fields(std::string_view line);

}  // namespace corvanta::text
