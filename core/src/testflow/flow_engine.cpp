// The flow engine: hooks, steps with their time limits and assertions,
// cancellation and the run's counters.

#include "corvanta/testflow/flow_engine.h"

#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "corvanta/log/log.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/testflow/runners/cargo.h"
#include "corvanta/testflow/runners/vitest.h"

namespace corvanta::testflow::flow_engine {

namespace asio = boost::asio;
using persistence::testflow_store::TestCaseStatus;
using runners::OutputLine;
using runners::StepOutput;

// The switch has no default, so a compiler can warn when a new status lacks a word. The last
// return covers a value outside the enumerators.
std::string_view status_word(FlowStatus status) {
  switch (status) {
    case FlowStatus::Pending: return "pending";
    case FlowStatus::Running: return "running";
    case FlowStatus::Passed: return "passed";
    case FlowStatus::Failed: return "failed";
    case FlowStatus::Skipped: return "skipped";
    case FlowStatus::Cancelled: return "cancelled";
  }
  return "pending";
}

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::testflow::flow_engine"); }

// Queue bounds, counted in lines: the first for a step's output, the second for a hook's, whose
// lines are discarded.
constexpr std::size_t kStepLineRoom = 256;
constexpr std::size_t kHookLineRoom = 64;

using SharedCallback = std::shared_ptr<const EventCallback>;

// Called with a named operation everywhere: this compiler destroys a
// temporary argument inside co_await twice.
asio::awaitable<void> emit(SharedCallback callback, FlowEvent event) {
  // A failing callback costs one event and not the run. The callback is held by shared pointer and
  // the event by value, so both live through the suspension.
  try {
    auto told = (*callback)(std::move(event));
    co_await std::move(told);
  } catch (const std::exception& e) {
    lg().warn("Flow event callback failed: {}", e.what());
  }
}

// Makes a missing exit code visible in assertion messages: 1 is shown as "Some(1)", no code as
// "None".
std::string optional_code(const std::optional<std::int32_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// A limit of many years stands for "none": a steady_timer cannot hold more.
std::chrono::seconds clamp_limit(std::uint64_t secs) {
  // The bound comes to 3,153,600,000 seconds. Taking the minimum before the cast also keeps a huge
  // unsigned value from turning negative.
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

// Runs detached beside the step, so the run id and callback are its own copies. It turns lines
// into Output events one at a time, in queue order, until recv yields nothing.
asio::awaitable<void> forward_output(runtime::QueueReceiver<OutputLine> lines, std::string run_id,
                                     std::uint64_t step_index, SharedCallback callback) {
  while (auto line = co_await lines.recv()) {
    auto told = emit(callback,
                     FlowEvent(Output{run_id, std::move(line->line), step_index, line->timestamp_ms, line->is_stderr}));
    co_await std::move(told);
  }
}

// Reads and drops a hook's output. Without a reader the bounded queue would fill after its 64
// lines.
asio::awaitable<void> drain_output(runtime::QueueReceiver<OutputLine> lines) {
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) break;
  }
}

// Cancels `token` once `limit` has passed, unless disarmed first.
class TimeLimit {
 public:
  TimeLimit(asio::any_io_executor ex, std::chrono::seconds limit, runtime::CancellationToken token)
      : timer_(ex, limit), done_(std::make_shared<std::atomic<bool>>(false)) {
    // The handler captures the flag and the token but not `this`, because it may still run after
    // the object is gone.
    timer_.async_wait([done = done_, token = std::move(token)](boost::system::error_code ec) {
      if (!ec && !done->load()) token.cancel();
    });
  }
  ~TimeLimit() { disarm(); }
  // Cancelling the timer cannot recall a handler that is already queued without an error; the
  // flag, set first, stops that one from cancelling the token. A second call, as from the
  // destructor, does no harm.
  void disarm() {
    done_->store(true);
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<std::atomic<bool>> done_;
};

// What a step of whichever kind hands back to run_flow, which counts it and then moves parts of it
// into the StepCompleted event.
struct StepResult {
  FlowStatus status = FlowStatus::Passed;
  std::uint64_t duration_ms = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
  std::vector<TestCaseResult> test_cases;
};

// Built once per flow run from the same options. Steps and hooks borrow it by reference, so it
// must outlive the coroutines that run_flow awaits.
struct Runners {
  explicit Runners(const runners::GenericRunnerOptions& o) : generic(o), vitest(o), cargo(o) {}
  runners::GenericRunner generic;
  runners::VitestRunner vitest;
  runners::CargoTestRunner cargo;

  // pytest has no runner of its own and goes to the generic one. The reference returned is to a
  // member and lives as long as this object.
  const runners::TestRunner& of(RunnerKind kind) const {
    switch (kind) {
      case RunnerKind::vitest: return vitest;
      case RunnerKind::cargo: return cargo;
      case RunnerKind::generic:
      case RunnerKind::pytest: break;
    }
    return generic;
  }
};

// Runs a hook as an ordinary command step through the generic runner. It returns nothing: a hook
// that reports failure is logged at debug level and does not change the flow's status.
asio::awaitable<void> run_hook(const HookStep& hook, const EnvMap& overrides,
                               const runtime::CancellationToken& run_token, const Runners& runners,
                               std::chrono::seconds limit) {
  RunStep step;
  step.label = "hook";
  step.run = hook.run;
  step.cwd = hook.cwd;
  step.env = hook.env;
  step.timeout_secs = static_cast<std::uint64_t>(limit.count());
  step.optional = true;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = runtime::make_bounded_queue<OutputLine>(kHookLineRoom);
  asio::co_spawn(ex, drain_output(std::move(rx)), asio::detached);
  // A child token lets the time limit stop this hook alone, while a cancelled run still reaches
  // it.
  runtime::CancellationToken hook_token = run_token.child();
  TimeLimit time_limit(ex, limit, hook_token);
  const FlowStep hook_step(std::move(step));
  // named first: this compiler destroys a temporary inside co_await twice
  auto running = runners.generic.run_step(hook_step, overrides, std::move(tx), hook_token);
  const StepOutput out = co_await std::move(running);
  time_limit.disarm();
  if (!out.success) lg().debug("Hook '{}' failed: {}", hook.run, out.error.value_or(""));
}

asio::awaitable<StepResult> run_command_step(const FlowDefinition& flow, const RunStep& step, std::uint64_t index,
                                             const std::string& run_id, const EnvMap& overrides,
                                             const runtime::CancellationToken& run_token, const SharedCallback& callback,
                                             const Runners& runners, const EngineOptions& options) {
  // The step's own runner wins over the flow's.
  const runners::TestRunner& runner = runners.of(step.runner.value_or(flow.runner));
  // Starts from a copy of the flow's variables, which the run's overrides then replace by name:
  // MODE=a in the flow and MODE=b in the overrides give MODE=b.
  EnvMap env = flow.env;
  for (const auto& [name, value] : overrides) env.insert_or_assign(name, value);
  // The nearest setting wins: a step with 30 in a flow with 600 gets 30 seconds. The test is for
  // presence, so an explicit 0 counts as a limit and not as "unset".
  const std::chrono::seconds limit = step.timeout_secs   ? clamp_limit(*step.timeout_secs)
                                     : flow.timeout_secs ? clamp_limit(*flow.timeout_secs)
                                                         : options.default_step_limit;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = runtime::make_bounded_queue<OutputLine>(kStepLineRoom);
  // The reader is started before the runner, so there is someone to empty the queue while the
  // command writes.
  asio::co_spawn(ex, forward_output(std::move(rx), run_id, index, callback), asio::detached);
  // Separate from the run's token so that the verdict below can tell a time-out from a cancelled
  // run.
  runtime::CancellationToken step_token = run_token.child();
  TimeLimit time_limit(ex, limit, step_token);
  const FlowStep flow_step(step);
  auto running = runner.run_step(flow_step, env, std::move(tx), step_token);
  StepOutput out = co_await std::move(running);
  // Stops the clock as soon as the command is done, so the time spent judging it cannot trip the
  // limit.
  time_limit.disarm();

  // Has to come before the test cases are moved out of `out`, since two of the assertion kinds
  // count them.
  const std::optional<std::string> failed_assertion = judge_assertions(step.assertions, out);
  StepResult r;
  // The run's token is asked first because cancelling it also cancels the child; in the other
  // order a cancelled run would look like a time-out. Next comes the time limit, which fails the
  // step even if the runner reports success. Assertions can fail a step but cannot turn a failed
  // command into a pass.
  if (run_token.is_cancelled())
    r.status = FlowStatus::Cancelled;
  else if (step_token.is_cancelled())
    r.status = FlowStatus::Failed;
  else if (failed_assertion)
    r.status = FlowStatus::Failed;
  else
    r.status = out.success ? FlowStatus::Passed : FlowStatus::Failed;
  // A failed assertion's message takes the place of the runner's own error.
  r.error = failed_assertion ? failed_assertion : out.error;
  r.duration_ms = out.duration_ms;
  r.exit_code = out.exit_code;
  r.test_cases = std::move(out.test_cases);
  co_return r;
}

}  // namespace

// Checks in the given order and returns the message of the first assertion that fails. An empty
// result means that they all held or that there were none.
std::optional<std::string> judge_assertions(const std::vector<StepAssertion>& assertions, const StepOutput& output) {
  using Kind = StepAssertion::Kind;
  for (const StepAssertion& a : assertions) {
    switch (a.kind) {
      case Kind::ExitCode:
        // The exit code is optional, and an absent one is unequal to every expected code, 0
        // included.
        if (output.exit_code != a.code) {
          return fmt::format("Expected exit code {}, got {}", a.code, optional_code(output.exit_code));
        }
        break;
      case Kind::OutputContains:
        if (output.output.find(a.text) == std::string::npos) return fmt::format("Output does not contain: {}", a.text);
        break;
      case Kind::OutputNotContains:
        if (output.output.find(a.text) != std::string::npos) {
          return fmt::format("Output contains forbidden text: {}", a.text);
        }
        break;
      case Kind::OutputMatches: {
        // RE2: a pattern from a flow file matches in linear time
        RE2::Options o;
        // The pattern error is returned in the message below, so RE2 need not write it to its own
        // log.
        o.set_log_errors(false);
        const RE2 re(a.text, o);
        if (!re.ok()) return fmt::format("Invalid regex pattern '{}': {}", a.text, re.error());
        // A partial match looks for the pattern anywhere in the output; a pattern meant for the
        // whole text needs its own anchors.
        if (!RE2::PartialMatch(output.output, re)) return fmt::format("Output does not match pattern: {}", a.text);
        break;
      }
      case Kind::AllTestsPass: {
        std::size_t failed = 0;
        // Adds 1 for each failed case. Skipped cases do not count against the step, and a step
        // without cases passes.
        for (const auto& c : output.test_cases) failed += c.status == TestCaseStatus::Failed;
        if (failed > 0) return fmt::format("{} test(s) failed", failed);
        break;
      }
      case Kind::MinPassRate: {
        // Without cases there is no rate to judge, and the division below would be by zero; the
        // assertion counts as met.
        if (output.test_cases.empty()) break;
        std::size_t passed = 0;
        for (const auto& c : output.test_cases) passed += c.status == TestCaseStatus::Passed;
        // Skipped cases stay in the divisor: 3 passed and 1 skipped give 75.0, which misses a
        // minimum of 80 and meets one of 75.
        const double rate = static_cast<double>(passed) / static_cast<double>(output.test_cases.size()) * 100.0;
        if (rate < a.pct) return fmt::format("Pass rate {:.1f}% is below minimum {:.1f}%", rate, a.pct);
        break;
      }
    }
  }
  return std::nullopt;
}

// Takes its arguments by value because the coroutine may outlive the caller's variables;
// references to steps and labels below point into its own `flow`.
asio::awaitable<void> run_flow(FlowDefinition flow, std::string run_id, EnvMap env_overrides,
                               runtime::CancellationToken cancel, EventCallback on_event, EngineOptions options) {
  // Durations use the steady clock, so a change of the system time does not distort them; the
  // event timestamps use wall time.
  const auto started = std::chrono::steady_clock::now();
  const auto callback = std::make_shared<const EventCallback>(std::move(on_event));
  const Runners runners(options.runner);
  lg().info("Starting flow run '{}' (id={})", flow.name, run_id);

  const std::uint64_t step_count = flow.steps.size();
  {
    auto told = emit(callback, FlowEvent(FlowStarted{run_id, flow.name, step_count, runners::wall_clock_ms()}));
    co_await std::move(told);
  }

  for (const HookStep& hook : flow.on_flow_start) {
    // A cancellation during the start hooks skips the remaining ones; the step loop then sees the
    // same token and counts the steps as skipped.
    if (cancel.is_cancelled()) break;
    auto running = run_hook(hook, env_overrides, cancel, runners, options.hook_limit);
    co_await std::move(running);
  }

  FlowRunSummary summary;
  summary.total_steps = static_cast<std::uint32_t>(step_count);
  // Only a cancellation or a failed required step changes this, so a flow without steps ends as
  // Passed.
  FlowStatus run_status = FlowStatus::Passed;
  for (std::uint64_t index = 0; index < step_count; ++index) {
    if (cancel.is_cancelled()) {
      run_status = FlowStatus::Cancelled;
      // This step has not begun, so it is counted along with those behind it: at index 2 of 5
      // steps, 3 are skipped.
      summary.skipped_steps += static_cast<std::uint32_t>(step_count - index);
      break;
    }
    const FlowStep& step = flow.steps[index];
    const std::string& label = step_label(step);
    {
      auto told = emit(callback, FlowEvent(StepStarted{run_id, label, index, runners::wall_clock_ms()}));
      co_await std::move(told);
    }

    StepResult r;
    bool optional = false;
    if (const auto* run = std::get_if<RunStep>(&step)) {
      optional = run->optional;
      auto running = run_command_step(flow, *run, index, run_id, env_overrides, cancel, callback, runners, options);
      r = co_await std::move(running);
    } else if (std::holds_alternative<RunFlowStep>(step)) {
      lg().warn("RunFlow step not yet supported");
      // A skipped step raises its counter but leaves the run's status alone, so the flow goes on
      // with the next step.
      r.status = FlowStatus::Skipped;
      r.error = "RunFlow nesting not yet supported";
    } else {
      const auto& ai = std::get<AiAssertStep>(step);
      // nothing asks a model yet: reporting the claim as passed would be a lie
      lg().info("AI assertion step '{}' ({} bytes of claim) is not evaluated", ai.label, ai.assert_with_ai.size());
      r.status = FlowStatus::Skipped;
      r.error = "AI assertion steps are not evaluated";
    }

    // The cases must be counted here, before they are moved into the StepCompleted event.
    for (const auto& c : r.test_cases) {
      ++summary.total_tests;
      if (c.status == TestCaseStatus::Passed)
        ++summary.passed_tests;
      else if (c.status == TestCaseStatus::Failed)
        ++summary.failed_tests;
      else
        ++summary.skipped_tests;
    }
    switch (r.status) {
      case FlowStatus::Passed: ++summary.passed_steps; break;
      case FlowStatus::Failed:
        ++summary.failed_steps;
        // A failed optional step still shows in failed_steps, but the run can end as Passed.
        if (!optional) run_status = FlowStatus::Failed;
        break;
      case FlowStatus::Skipped: ++summary.skipped_steps; break;
      case FlowStatus::Cancelled: run_status = FlowStatus::Cancelled; break;
      default: break;
    }
    const FlowStatus step_status = r.status;
    {
      auto told = emit(callback, FlowEvent(StepCompleted{run_id, label, std::move(r.test_cases), std::move(r.error),
                                                         r.exit_code, index, r.duration_ms, step_status}));
      co_await std::move(told);
    }
    // The steps after this one: with 5 steps and index 1, that is 3.
    const auto rest = static_cast<std::uint32_t>(step_count - index - 1);
    // Tested after the event is sent, so listeners hear of the failed step before the flow ends.
    if (step_status == FlowStatus::Failed && !optional) {
      lg().warn("Step '{}' failed — aborting flow '{}'", label, flow.name);
      summary.skipped_steps += rest;
      break;
    }
    // Cancellation ends the loop for optional steps as well.
    if (step_status == FlowStatus::Cancelled) {
      summary.skipped_steps += rest;
      break;
    }
  }

  // The completion hooks also run after a failed flow, so they can clean up; a cancelled one skips
  // them.
  if (run_status != FlowStatus::Cancelled) {
    for (const HookStep& hook : flow.on_flow_complete) {
      auto running = run_hook(hook, env_overrides, cancel, runners, options.hook_limit);
      co_await std::move(running);
    }
  }

  // Measured after the completion hooks, so their time is part of the flow's duration.
  const std::uint64_t duration_ms = runners::elapsed_ms(started);
  {
    // Aborted and cancelled runs come here too, so listeners get the final summary for them as
    // well.
    auto told = emit(callback, FlowEvent(FlowCompleted{run_id, duration_ms, summary, run_status}));
    co_await std::move(told);
  }
  lg().info("Flow '{}' completed with status={} in {}ms", flow.name, status_word(run_status), duration_ms);
}

}  // namespace corvanta::testflow::flow_engine
