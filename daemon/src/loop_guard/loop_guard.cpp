/*
 * Detects a chat session stuck in a loop of tool calls. Each check() adds the call to that
 * session's bounded history, then reads the history from its newest end, first for identical calls
 * in a row and then for two tools taking turns. A single mutex covers all histories, so sessions
 * can check from different threads. A reported pattern does not clear the history, so the next
 * matching call is reported again.
 */
#include "loop_guard/loop_guard.h"

#include <fmt/format.h>

#include "corvanta/text/utf8.h"

namespace corvanta::daemon::loop_guard {

namespace {
constexpr std::size_t kArgumentBytes = 256;
}  // namespace

std::string_view pattern_name(LoopPattern::Kind kind) {
  return kind == LoopPattern::Kind::ConsecutiveDuplicate ? "ConsecutiveDuplicate" : "PingPong";
}

std::string normalise_arguments(std::string_view arguments) {
  // Text that is not valid UTF-8 skips the trimming and is only cut. Because of the cut, two long
  // arguments that differ only after byte 256 count as identical.
  std::string_view trimmed = text::is_valid_utf8(arguments) ? text::trim_unicode_whitespace(arguments) : arguments;
  return std::string(text::utf8_prefix(trimmed, kArgumentBytes));
}

LoopGuard::LoopGuard(std::size_t window_size, std::size_t duplicate_threshold, std::size_t ping_pong_cycles,
                     bool enabled)
    : window_size_(window_size),
      duplicate_threshold_(duplicate_threshold),
      ping_pong_cycles_(ping_pong_cycles),
      enabled_(enabled) {}

std::optional<LoopPattern> LoopGuard::check(std::string_view session_id, std::string_view tool_name,
                                            const std::optional<std::string>& arguments) {
  if (!enabled_) return std::nullopt;
  // Missing arguments become an empty string, so they match a call whose arguments are blank.
  ToolCallRecord record{std::string(tool_name), arguments ? normalise_arguments(*arguments) : std::string()};
  std::lock_guard lock(mutex_);
  auto it = histories_.find(session_id);
  if (it == histories_.end()) it = histories_.emplace(std::string(session_id), std::deque<ToolCallRecord>{}).first;
  auto& history = it->second;
  while (!history.empty() && history.size() >= window_size_) history.pop_front();
  history.push_back(record);

  // The new call is already in the history and counts itself. With a threshold of 3, the calls A A
  // B A give 1, since B ends the run; two more A calls give 3 and a report.
  std::uint64_t same = 0;
  for (auto r = history.rbegin(); r != history.rend(); ++r) {
    if (r->tool_name != record.tool_name || r->arguments != record.arguments) break;
    ++same;
  }
  if (same >= duplicate_threshold_) {
    LoopPattern p{LoopPattern::Kind::ConsecutiveDuplicate, record.tool_name, {}, same, {}};
    p.message = fmt::format(
        "Loop detected: tool '{}' was called {} times in a row with identical arguments. Stopping to prevent "
        "runaway token usage.",
        record.tool_name, same);
    return p;
  }

  // Three cycles need the last 6 calls; zero cycles turn this test off. Only tool names are
  // compared, so changing arguments do not hide the pattern.
  const std::size_t span = 2 * ping_pong_cycles_;
  if (span >= 2 && history.size() >= span) {
    const std::string& first = history[history.size() - 1].tool_name;
    const std::string& second = history[history.size() - 2].tool_name;
    // Without this test, one tool called six times with different arguments would pass as
    // alternating with itself.
    if (first != second) {
      bool alternating = true;
      for (std::size_t i = 0; i < span && alternating; ++i) {
        const std::string& name = history[history.size() - 1 - i].tool_name;
        // For read, edit, read, edit, read, edit, first is "edit" and second "read": even steps
        // back from the end must be "edit", odd ones "read".
        alternating = name == (i % 2 == 0 ? first : second);
      }
      if (alternating) {
        LoopPattern p{LoopPattern::Kind::PingPong, first, second, 0, {}};
        p.message = fmt::format(
            "Loop detected: tools '{}' and '{}' have been alternating for {} cycles. Stopping to prevent runaway "
            "token usage.",
            first, second, ping_pong_cycles_);
        return p;
      }
    }
  }
  return std::nullopt;
}

std::size_t LoopGuard::history_size(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = histories_.find(session_id);
  return it == histories_.end() ? 0 : it->second.size();
}

}  // namespace corvanta::daemon::loop_guard
