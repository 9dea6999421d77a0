#pragma once
// One test flow as read from its YAML file in a project's .corvanta/flows
// folder: the runner, the hooks around the steps and the steps themselves
// (commands with their assertions, references to other flows, claims for a
// model to judge). flow_parser.h reads it; the runners and the engine use it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanta::testflow {

enum class RunnerKind { generic, vitest, cargo, pytest };

// "generic", "vitest", "cargo" or "pytest".
std::string_view runner_kind_word(RunnerKind kind);

using EnvMap = std::map<std::string, std::string>;

// A command run before (on_flow_start) or after (on_flow_complete) the steps.
struct HookStep {
  std::string run;
  std::optional<std::string> cwd;
  EnvMap env;
  bool operator==(const HookStep&) const = default;
};

// Read and kept; nothing writes a report yet.
struct ReporterConfig {
  bool junit = false;
  bool json = false;
  std::optional<std::string> output_dir;
  bool operator==(const ReporterConfig&) const = default;
};

// One check of a command step's outcome. Only the member of its kind is
// meaningful: code (ExitCode), text (OutputContains, OutputNotContains,
// OutputMatches: the pattern), pct (MinPassRate).
struct StepAssertion {
  enum class Kind { ExitCode, OutputContains, OutputNotContains, OutputMatches, AllTestsPass, MinPassRate };
  Kind kind = Kind::AllTestsPass;
  std::int32_t code = 0;
  std::string text;
  double pct = 0;
  bool operator==(const StepAssertion&) const = default;
};

// A shell command, run by its runner.
struct RunStep {
  std::string label;
  std::string run;
  std::optional<std::string> cwd;
  EnvMap env;
  bool optional = false;
  std::optional<std::uint64_t> timeout_secs;
  std::vector<StepAssertion> assertions;
  std::optional<RunnerKind> runner;
  bool operator==(const RunStep&) const = default;
};

// A reference to another flow; recorded as skipped, never run.
struct RunFlowStep {
  std::string label;
  std::string run_flow;
  EnvMap env;
  std::optional<std::uint64_t> timeout_secs;
  bool operator==(const RunFlowStep&) const = default;
};

// A claim meant for a model to judge; nothing evaluates it yet.
struct AiAssertStep {
  std::string label;
  std::string assert_with_ai;
  std::optional<std::string> context;
  bool operator==(const AiAssertStep&) const = default;
};

using FlowStep = std::variant<RunStep, RunFlowStep, AiAssertStep>;

// The label of any step.
const std::string& step_label(const FlowStep& step);

struct FlowDefinition {
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  RunnerKind runner = RunnerKind::generic;
  EnvMap env;
  std::optional<std::uint64_t> timeout_secs;
  std::vector<HookStep> on_flow_start;
  std::vector<HookStep> on_flow_complete;
  std::vector<FlowStep> steps;
  ReporterConfig reporter;
  bool continuous = false;
  bool operator==(const FlowDefinition&) const = default;
};

}  // namespace corvanta::testflow
