#pragma once
// The runner interface: one Run step's command started, its output streamed
// line by line to the engine while it runs, and one StepOutput at the end.
// GenericRunner (generic.h) starts the processes; the vitest and cargo
// runners adjust the command, delegate to it and read test cases out of the
// output. Runners hold no state: one instance serves every flow and step.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/persistence/testflow_records.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/testflow/flow_definition.h"

namespace corvanta::testflow::runners {

using persistence::testflow_store::TestCaseResult;
using persistence::testflow_store::TestCaseStatus;

// One line as read, without its "\n" (nor a "\r" before it); bytes that are
// not UTF-8 are shown as U+FFFD.
struct OutputLine {
  std::string line;
  bool is_stderr = false;
  std::uint64_t timestamp_ms = 0;  // wall clock when the line was read
};

struct StepOutput {
  // Every line of stdout and stderr in the order read, joined with "\n";
  // on a spawn failure the error text.
  std::string output;
  std::vector<TestCaseResult> test_cases;
  // None exactly when success: "Process exited with code Some(1)",
  // "Cancelled", "Failed to spawn process: ...", ...
  std::optional<std::string> error;
  std::optional<std::int32_t> exit_code;  // a normal exit only
  std::uint64_t duration_ms = 0;
  bool success = false;
};

using OutputSender = runtime::BoundedSender<OutputLine>;

class TestRunner {
 public:
  virtual ~TestRunner() = default;
  // Runs the step's command with `env` (and then the step's own env) over
  // the runner's environment; every line goes to `lines` (waiting for room,
  // ignored once the receiver is gone) before the next is read. Cancelling
  // `cancel` kills the command's whole process group. Never throws.
  virtual boost::asio::awaitable<StepOutput> run_step(const FlowStep& step, const EnvMap& env, OutputSender lines,
                                                      runtime::CancellationToken cancel) const = 0;
  // The test cases found in a step's output; none when there is no report.
  virtual std::optional<std::vector<TestCaseResult>> parse_results(std::string_view output) const = 0;
};

// Wall-clock milliseconds since the Unix epoch (0 before it).
std::uint64_t wall_clock_ms();
// Milliseconds on the monotonic clock since `start`.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace corvanta::testflow::runners
