#pragma once
// The flow engine: one parsed flow run from start to end. Start hooks, then
// the steps in file order through their runners (each under its own time
// limit), the assertions of each step judged on its output, abort on a
// failed step that is not optional, the completion hooks, and the eight
// counters of the run. Everything it has to say reaches the caller as
// FlowEvent values through the callback; it reads no file and stores
// nothing.
//
// The callback is called from the engine's task and, at the same time,
// from each step's output forwarder: a step's Output events may arrive after
// its StepCompleted, even after FlowCompleted, but always in their order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/persistence/testflow_records.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/testflow/flow_definition.h"
#include "corvanta/testflow/runners/generic.h"

namespace corvanta::testflow::flow_engine {

using persistence::testflow_store::FlowRunSummary;
using persistence::testflow_store::TestCaseResult;

enum class FlowStatus { Pending, Running, Passed, Failed, Skipped, Cancelled };

// "pending", "running", "passed", "failed", "skipped", "cancelled".
std::string_view status_word(FlowStatus status);

struct FlowStarted {
  std::string run_id;
  std::string flow_name;
  std::uint64_t step_count = 0;
  std::uint64_t timestamp_ms = 0;
};
struct StepStarted {
  std::string run_id;
  std::string label;
  std::uint64_t step_index = 0;
  std::uint64_t timestamp_ms = 0;
};
struct Output {
  std::string run_id;
  std::string line;
  std::uint64_t step_index = 0;
  std::uint64_t timestamp_ms = 0;
  bool is_stderr = false;
};
struct StepCompleted {
  std::string run_id;
  std::string label;
  std::vector<TestCaseResult> test_cases;
  std::optional<std::string> error;
  std::optional<std::int32_t> exit_code;
  std::uint64_t step_index = 0;
  std::uint64_t duration_ms = 0;
  FlowStatus status = FlowStatus::Passed;
};
struct FlowCompleted {
  std::string run_id;
  std::uint64_t duration_ms = 0;
  FlowRunSummary summary;
  FlowStatus status = FlowStatus::Passed;
};

using FlowEvent = std::variant<FlowStarted, StepStarted, Output, StepCompleted, FlowCompleted>;
// Awaited for each event before the engine (or the forwarder) goes on, so a
// caller may store what it is told (on the blocking pool) before the run
// moves on. Must be safe to call from two tasks at once; an exception it
// throws is logged and dropped.
using EventCallback = std::function<boost::asio::awaitable<void>(FlowEvent)>;

struct EngineOptions {
  // A step's limit when neither it nor the flow sets one.
  std::chrono::seconds default_step_limit{300};
  // A hook still running after this is killed (and counts as failed,
  // which changes nothing else).
  std::chrono::seconds hook_limit{30};
  runners::GenericRunnerOptions runner;
};

// Runs the flow on the awaiting coroutine's executor; completes after
// FlowCompleted was sent. Never throws. Cancelling `cancel` kills the
// running hook's or step's command and ends the run Cancelled.
boost::asio::awaitable<void> run_flow(FlowDefinition flow, std::string run_id, EnvMap env_overrides,
                                      runtime::CancellationToken cancel, EventCallback on_event,
                                      EngineOptions options = {});

// The first failing assertion's message, judged on a step's output; none
// when all pass.
std::optional<std::string> judge_assertions(const std::vector<StepAssertion>& assertions,
                                            const runners::StepOutput& output);

}  // namespace corvanta::testflow::flow_engine
