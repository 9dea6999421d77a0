#pragma once
// The system prompt of a chat turn: the configured prompt, then the
// project's memory frozen at the turn's start (the enabled memories of
// .corvanta/memory.json and .corvanta/user_prefs.md), then its skills.
// Read once per turn and never refreshed during it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/memory/memory_records.h"

namespace corvanta::agent::context::memory_snapshot {

// The prompt with the two sections appended, each after "\n\n"; none when
// the prompt is absent or empty and both sections are empty. `project_dir`
// absent means ".". Never fails: a piece that cannot be read is logged and
// left out.
std::optional<std::string> build_memory_snapshot(const std::optional<std::string>& system_prompt,
                                                 const std::optional<std::filesystem::path>& project_dir);

// The enabled memories in file order, each "### {category}\n{content}\n\n".
// With a budget, contents stop once that many characters were spent, the
// last one cut by truncate_to_chars. The chat turn's snapshot and the
// sidekick's project context both show memories this way.
std::string memory_notes(const std::vector<memory::Memory>& memories, std::optional<std::size_t> budget = std::nullopt);

// The text when it has at most `max_chars` characters, else its first
// max_chars characters and "\n[...truncated, N chars omitted]".
std::string truncate_to_chars(std::string_view text, std::size_t max_chars);

}  // namespace corvanta::agent::context::memory_snapshot
