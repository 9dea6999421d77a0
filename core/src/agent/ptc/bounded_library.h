#pragma once
// The library functions of a script that would otherwise loop inside C,
// where the instruction-count hook never runs: string.rep, the pattern
// functions and the table functions that walk a range. Their replacements
// count their own work, refuse what goes past their limits with a Lua error
// and hand every few thousand steps to the run, which ends them when the
// script is stopped.

#include <cstdint>

struct lua_State;

namespace corvanta::agent::ptc {

// Steps of one pattern call (string.find, match, gmatch's each step, gsub):
// one per position tried, character compared by a repetition or a balance,
// or compared by a plain search.
inline constexpr std::uint64_t kMaxPatternSteps = 10'000'000;
// Elements that table.move, table.insert and table.remove may walk: more
// than any table fits in the script's memory.
inline constexpr std::int64_t kMaxTableRange = 2'097'152;
// Steps between two calls of check_library_work.
inline constexpr std::uint32_t kStepsPerCheck = 4096;

// Defined by the engine: raises the run's error when it has been stopped or
// has hit a limit. Called from inside the bounded functions, so it may
// longjmp out of them.
void check_library_work(lua_State* L);

// Replaces string.rep, find, match, gmatch and gsub and table.move, insert
// and remove in the opened libraries (the string table is also what string
// values index). Runs under lua_pcall: it allocates.
void bound_library_functions(lua_State* L);

}  // namespace corvanta::agent::ptc
