#pragma once
// Scripted tool programs: a model sends one Lua 5.4 script that calls file,
// search and shell functions of the host as plain functions, instead of a
// long series of separate tool calls.
//
//   auto r = ptc::run_script(R"(print(#glob_files("src/**/*.rs")))", project_dir, stop);
//   std::string tool_result = ptc::format_script_result(r);
//
// The script runs in a fresh Lua state whose globals are only the host
// functions below, `print`, `debug` and the safe part of the standard
// library (base functions without load/loadfile/dofile/collectgarbage, and
// the string, table, math and utf8 tables without string.dump): no io, os,
// package, require, coroutine or debug library.
//
// Host functions (every argument a string; another count or type is an error):
//   read_file(path)             the file's UTF-8 text
//   write_file(path, content)   "Wrote N bytes to path" (parent folders made)
//   edit_file(path, old, new)   "Edited path" (first occurrence of old)
//   grep(pattern, path)         "file:line: text" lines of a substring search
//   glob_files(pattern)         array of matching paths (files::glob, <= 1000)
//   list_dir(path)              array of entry names
//   bash(command)               sh -c output, stderr after a line feed
//   file_exists(path)           boolean; not counted
//   path_join(a, b)             text only; not counted
// Paths resolve against the working folder and must stay inside it (links
// resolved): "read_file(../x): path is outside the working directory". At
// most 50 counted calls per run; the 51st is refused before it runs.
//
// Limits: 10,000,000 operations (Lua instructions), 32 nested calls (tail
// calls included), strings of at most 1,000,000 bytes, 32 MiB of Lua memory,
// 10,000 entries in arrays the host hands the script, 10,000,000 bytes of
// output. Errors name the chunk "script" and the line: "script:3: ...".
// The library calls that would loop in C are bounded as well: string.rep
// refuses a result over the string limit before building it, each pattern
// call (find, match, gmatch, gsub) ends after 10,000,000 steps, and
// table.move, insert and remove refuse ranges longer than any table; a stop
// ends the run inside them too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"

namespace corvanta::agent::ptc {

inline constexpr std::uint32_t kMaxToolCalls = 50;
inline constexpr std::uint64_t kMaxOperations = 10'000'000;
inline constexpr int kMaxCallDepth = 32;
inline constexpr std::size_t kMaxStringBytes = 1'000'000;
inline constexpr std::size_t kMaxArrayEntries = 10'000;
inline constexpr std::size_t kMaxMemoryBytes = 32u << 20;
inline constexpr std::size_t kMaxOutputBytes = 10'000'000;
inline constexpr std::size_t kMaxGlobMatches = 1'000;

// One counted host-function call, in the order the calls completed.
struct ToolCallRecord {
  std::string name;    // "read_file", "glob", "bash", ...
  json::Value args;    // object of the arguments as the script gave them, keys sorted
  json::Value result;  // object summing up the outcome, never the content
  std::uint64_t duration_ms = 0;
};

struct ScriptResult {
  std::string output;  // what print and debug wrote, in order
  std::string errors;  // empty when the script ran to its end
  std::vector<ToolCallRecord> tool_calls;
  std::uint64_t duration_ms = 0;  // compiling and running
  std::int32_t status = 0;        // 0 completed, 1 ended by an error
};

// Runs `script` with `working_dir` as the folder that paths resolve against
// and commands run in, and blocks until it has ended. Never throws for
// anything the script does: syntax errors, runtime errors and limits end up
// in `errors` with status 1, next to the output and calls made before.
// `stop` ends the run: the script stops at its next instruction and a
// running `bash` command's whole process group is killed.
ScriptResult run_script(std::string_view script, const std::filesystem::path& working_dir, std::stop_token stop = {});

// The report the model receives: a header with the outcome, the call count
// and the time, then the Output, Errors and Tool calls sections that are not
// empty (output cut at 100,000 bytes, errors at 2,000, each call's result
// at 100).
std::string format_script_result(const ScriptResult& result);

// The host functions' names, in the order above; each has its row on the
// script's road of the tool table.
std::vector<std::string_view> host_function_names();

// `text` when it has at most `limit` bytes; else its first `limit` bytes
// (moved back to a character's start) and "...[truncated, N chars]" with
// the number of characters cut off.
std::string truncate_text(std::string_view text, std::size_t limit);

// Where a script's path points: an absolute path as it is, a relative one
// under `working_dir`, links and ".." resolved as far as the path exists.
// Throws std::runtime_error("{function}({path}): path is outside the
// working directory") when that lies outside the working folder.
std::filesystem::path resolve_script_path(const std::filesystem::path& working_dir, std::string_view path,
                                          std::string_view function);

}  // namespace corvanta::agent::ptc
