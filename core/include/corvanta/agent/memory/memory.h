#pragma once
// Project memories: the facts about a project that a user typed in or that
// were extracted from its chats, kept in <project>/.corvanta/memory.json as
// one pretty-printed JSON array of Memory (no line feed at the end).
//
//   auto file = read_memory_file(project_dir);
//   if (file.state == MemoryFile::State::damaged) refuse to write over it;
//   write_memory_file(project_dir, memories);
//
// Reading is strict: the whole file is valid UTF-8 and one array whose every
// element reads (an object with the eight keys, or an array of the eight
// values), or nothing of it is taken.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/agent/memory/memory_records.h"
#include "corvanta/json/error.h"

namespace corvanta::agent::memory {

// <project>/.corvanta/memory.json
std::filesystem::path memory_file_path(const std::filesystem::path& project_dir);

// The list read from the whole text: only blanks may stand around the array.
json::Result<std::vector<Memory>> parse_memory_list(std::string_view text);

// The file's bytes: the list pretty-printed (two spaces per level, "key":
// value, "[]" for an empty array), no line feed at the end.
std::string memory_file_text(const std::vector<Memory>& memories);
// The list as compact JSON, as the memory messages carry it.
std::string memory_list_json(const std::vector<Memory>& memories);

struct MemoryFile {
  enum class State { missing, read, damaged };
  State state = State::missing;
  std::vector<Memory> memories;  // what a readable file holds
  std::string error;             // why a damaged file did not read
  std::string text;              // the bytes of a file that read
};

// The project's file: missing (no file there, or a .corvanta that is a link,
// which is never followed), read, or damaged (present but unreadable, not
// UTF-8, not JSON or not a list of memories). The file is read beneath the
// project's folder.
MemoryFile read_memory_file(const std::filesystem::path& project_dir);

// Creates .corvanta (and missing parents) and replaces the file beneath the
// project's folder through a temporary file renamed there, so a reader sees
// the old list or the new one. Throws std::system_error, or
// std::runtime_error ("<path> is a link: refused" for a .corvanta that is a
// link: nothing is written through it). With `read_before`, the file as it
// was read for the change: what a person added to it that no Memory holds
// (a member of a memory, a member of the file) stays in the new one.
void write_memory_file(const std::filesystem::path& project_dir, const std::vector<Memory>& memories,
                       const MemoryFile* read_before = nullptr);

}  // namespace corvanta::agent::memory
