#pragma once
// The loop guard: the last tool calls of every chat session, and the two
// runaway patterns found in them: the same call repeated with identical
// arguments, and two tools taking turns. One guard serves the daemon;
// every turn of every session records into it.
//
//   auto found = guard.check(session_id, "read_file", args);
//   if (found) report found->message and stop the run;

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::daemon::loop_guard {

// One remembered call: the tool and its arguments, trimmed and cut to
// their first 256 bytes (on a character boundary).
struct ToolCallRecord {
  std::string tool_name;
  std::string arguments;
};

struct LoopPattern {
  enum class Kind : std::uint8_t { ConsecutiveDuplicate, PingPong };
  Kind kind = Kind::ConsecutiveDuplicate;
  std::string tool_name;    // the newest call's tool
  std::string other_tool;   // PingPong: the tool it alternates with
  std::uint64_t count = 0;  // ConsecutiveDuplicate: calls in a row
  std::string message;      // the text users see
};

// "ConsecutiveDuplicate" or "PingPong".
std::string_view pattern_name(LoopPattern::Kind kind);

class LoopGuard {
 public:
  LoopGuard(std::size_t window_size = 20, std::size_t duplicate_threshold = 3, std::size_t ping_pong_cycles = 3,
            bool enabled = true);

  // Records the call in the session's history (the oldest entry goes when
  // the window is full) and returns the pattern the history now shows.
  // Histories live as long as the guard: calls of consecutive turns of one
  // session form one sequence.
  std::optional<LoopPattern> check(std::string_view session_id, std::string_view tool_name,
                                   const std::optional<std::string>& arguments);

  // Entries held for the session (0 for one never seen).
  std::size_t history_size(std::string_view session_id) const;

 private:
  const std::size_t window_size_;
  const std::size_t duplicate_threshold_;
  const std::size_t ping_pong_cycles_;
  const bool enabled_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ToolCallRecord>, std::less<>> histories_;
};

// The argument text as the guard compares it: trimmed of ASCII and Unicode
// white space, then its first 256 bytes, cut back to a character boundary.
std::string normalise_arguments(std::string_view arguments);

}  // namespace corvanta::daemon::loop_guard
