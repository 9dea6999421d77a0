#pragma once
// The unified diff parser (git's extended form): one FileDiff per file
// section, with its path, flags and hunks. Line-driven and tolerant: lines it
// does not know are skipped; only a bad hunk header fails the parse
// (ReviewError InvalidInput).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::reviewer::diff {

enum class LineKind : std::uint8_t { Context, Added, Removed };

struct DiffLine {
  LineKind kind = LineKind::Context;
  std::string content;
  friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

struct Hunk {
  std::vector<DiffLine> lines;
  std::optional<std::string> section;  // the text after " @@", trimmed; absent when empty
  std::uint32_t old_start = 0;
  std::uint32_t old_lines = 0;
  std::uint32_t new_start = 0;
  std::uint32_t new_lines = 0;
};

struct FileDiff {
  std::string path;  // the new side's path; "/dev/null" for a deleted file
  std::vector<Hunk> hunks;
  std::optional<std::string> rename_from;
  bool is_deleted = false;
  bool is_binary = false;
};

// Every file section of the text in order. Throws ReviewError InvalidInput
// for a bad hunk header; nothing of the parse survives then.
std::vector<FileDiff> parse_diff(std::string_view text);

// One range of a hunk header without its "-" or "+": (start, count), the
// count 1 when absent. Throws ReviewError InvalidInput.
std::pair<std::uint32_t, std::uint32_t> parse_hunk_range(std::string_view token);

}  // namespace corvanta::reviewer::diff
