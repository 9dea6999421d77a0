#pragma once
// The settings of one agent loop, fixed for its run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/agent/harness/progress.h"
#include "corvanta/agent/harness/progress_sink.h"
#include "corvanta/agent/harness/tool_format.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/runtime/watch.h"

namespace corvanta::agent::harness {

struct BudgetPressureConfig {
  float info_threshold = 0.6f;
  float warning_threshold = 0.8f;
  float critical_threshold = 0.95f;
  bool enabled = true;
};

enum class BudgetPressureLevel : std::uint8_t { INFO = 0, WARNING = 1, CRITICAL = 2 };
// "INFO", "WARNING", "CRITICAL".
const char* level_name(BudgetPressureLevel level);

struct NudgeConfig {
  std::uint32_t memory_interval = 10;
  std::uint32_t skill_threshold = 5;
  bool memory_enabled = true;
  bool skill_enabled = true;
};

enum class NudgeKind : std::uint8_t { MEMORY = 0, SKILL = 1 };
// "MEMORY", "SKILL".
const char* nudge_name(NudgeKind kind);

struct AgentLoopConfig {
  std::vector<ToolSpec> tools;
  // The project folder; the creator builds the loop's snapshot hook for it
  // (see AgentLoop), so that edits there can be rolled back.
  std::optional<std::string> working_directory;
  // Used in checkpoint tags; "unknown" when absent.
  std::optional<std::string> session_id;
  BudgetPressureConfig budget_pressure;
  // Absent: nothing is reported.
  std::optional<ProgressSink> progress;
  std::optional<runtime::CancellationToken> cancel;
  // While it reads true the run waits before its next iteration.
  std::optional<runtime::WatchReceiver<bool>> pause;
  NudgeConfig nudges;
  std::uint32_t max_iterations = 25;
};

}  // namespace corvanta::agent::harness
