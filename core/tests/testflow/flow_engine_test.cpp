/*
 * Runs small YAML flows with real shell commands and checks the events, the summary and the files
 * their hooks leave behind. The engine tests go through run, which parses the text, drives
 * run_flow to its end and collects events in a Recorded; the assertions on order, errors and
 * counts follow once it has returned. Tests that interrupt a flow cancel a token from the event
 * callback or from a second thread. The last test needs no flow and calls judge_assertions on
 * hand-built outputs.
 */
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvanta/testflow/flow_engine.h"
#include "corvanta/testflow/flow_parser.h"
#include "corvanta/testkit/temp.h"
#include "support.h"

namespace corvanta::testflow::flow_engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Every event of a run, as a line each, in the order the callback saw them
// (Output lines of a step may trail its StepCompleted).
struct Recorded {
  // Held by the callback while it appends and by both readers while they copy. It is not
  // recursive, so outline and all must not call each other under the lock.
  std::mutex mutex;
  std::vector<FlowEvent> events;
  // Output events match no branch and are dropped, so a comparison of outlines does not depend on
  // where output lines land between the step events.
  std::vector<std::string> outline() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* s = std::get_if<StepStarted>(&e))
        out.push_back("started " + std::to_string(s->step_index));
      else if (const auto* c = std::get_if<StepCompleted>(&e))
        out.push_back("completed " + std::to_string(c->step_index) + " " + std::string(status_word(c->status)));
      else if (std::holds_alternative<FlowStarted>(e))
        out.push_back("flow started");
      else if (const auto* f = std::get_if<FlowCompleted>(&e))
        out.push_back("flow " + std::string(status_word(f->status)));
    }
    return out;
  }
  // Copies the events of one alternative, in arrival order. An index into the result counts those
  // events, not steps: a step that never completed leaves no StepCompleted to find.
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& e : events)
      if (const auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
};

void run(const std::string& yaml, Recorded& rec, runtime::CancellationToken cancel = {}, EnvMap overrides = {},
         std::function<void(const FlowEvent&)> also = {}, EngineOptions options = {}) {
  FlowDefinition flow = flow_parser::parse_flow_text(yaml);
  test::on_runtime([&]() -> asio::awaitable<int> {
    auto running = run_flow(
        std::move(flow), "run-1", overrides, cancel,
        [&rec, also](FlowEvent e) -> asio::awaitable<void> {
          // Called before the move below empties the event, and before the lock is taken, so the
          // extra callback may cancel the run or read rec without deadlocking.
          if (also) also(e);
          std::lock_guard lock(rec.mutex);
          rec.events.push_back(std::move(e));
          // Nothing in this lambda suspends; the co_return is what makes it a coroutine and lets
          // it return an awaitable.
          co_return;
        },
        options);
    co_await std::move(running);
    co_return 0;
  });
}

// at(0) throws when no FlowCompleted arrived, so a run that never reports its end fails the test
// instead of reading past the vector.
FlowRunSummary summary_of(Recorded& rec) { return rec.all<FlowCompleted>().at(0).summary; }

TEST(FlowEngine, AFailedStepAbortsTheRestButTheCompletionHooksRun) {
  testkit::TempDir dir;
  Recorded rec;
  run("name: f\non_flow_complete:\n  - run: touch '" + (dir / "after").string() +
          "'\nsteps:\n  - {label: a, run: 'true'}\n  - {label: b, run: 'exit 1'}\n  - {label: c, run: 'true'}\n",
      rec);
  // Step c gets neither a started nor a completed event; it shows up only in the summary below, as
  // 3 total = 1 passed + 1 failed + 1 skipped.
  EXPECT_EQ(rec.outline(), (std::vector<std::string>{"flow started", "started 0", "completed 0 passed", "started 1",
                                                     "completed 1 failed", "flow failed"}));
  const FlowRunSummary s = summary_of(rec);
  EXPECT_EQ((std::array{s.total_steps, s.passed_steps, s.failed_steps, s.skipped_steps}), (std::array{3u, 1u, 1u, 1u}));
  EXPECT_EQ(rec.all<StepCompleted>().at(1).error, "Process exited with code Some(1)");
  EXPECT_TRUE(fs::exists(dir / "after"));
}

TEST(FlowEngine, CancellingDuringASecondStepSkipsTheThirdAndTheCompletionHooks) {
  testkit::TempDir dir;
  Recorded rec;
  runtime::CancellationToken cancel;
  run("name: f\non_flow_complete:\n  - run: touch '" + (dir / "after").string() +
          "'\nsteps:\n  - {label: a, run: 'true'}\n  - {label: b, run: 'echo begun; sleep 100'}\n"
          "  - {label: c, run: 'true'}\n",
      rec, cancel, {}, [&](const FlowEvent& e) {
        // The line "begun" proves that the second step's shell is running, and its sleep keeps it
        // alive, so the cancel always lands inside that step. run received the token by value, so
        // the test relies on copies sharing one cancelled state.
        if (const auto* o = std::get_if<Output>(&e); o && o->line == "begun") cancel.cancel();
      });
  EXPECT_EQ(rec.outline(), (std::vector<std::string>{"flow started", "started 0", "completed 0 passed", "started 1",
                                                     "completed 1 cancelled", "flow cancelled"}));
  const FlowRunSummary s = summary_of(rec);
  // The cancelled step is in none of these counts: 1 + 0 + 1 covers two of the three steps.
  EXPECT_EQ((std::array{s.passed_steps, s.failed_steps, s.skipped_steps}), (std::array{1u, 0u, 1u}));
  EXPECT_FALSE(fs::exists(dir / "after"));
}

TEST(FlowEngine, CancellingDuringAStartHookRunsNoStep) {
  testkit::TempDir dir;
  Recorded rec;
  runtime::CancellationToken cancel;
  // The outline shows nothing of a running hook, so a second thread watches for the file the hook
  // touches before it sleeps, and cancels then.
  std::thread stopper([&] {
    test::wait_until([&] { return fs::exists(dir / "hook"); });
    cancel.cancel();
  });
  run("name: f\non_flow_start:\n  - run: touch '" + (dir / "hook").string() +
          "'; sleep 100\nsteps:\n  - {label: a, run: 'true'}\n  - {label: b, run: 'true'}\n",
      rec, cancel);
  // Must come before dir and cancel go out of scope, since the thread uses both by reference, and
  // destroying a joinable std::thread terminates the program.
  stopper.join();
  EXPECT_EQ(rec.outline(), (std::vector<std::string>{"flow started", "flow cancelled"}));
  EXPECT_EQ(summary_of(rec).skipped_steps, 2u);
}

TEST(FlowEngine, AStepPastItsLimitFailsAndAHookPastItsLimitIsKilled) {
  Recorded rec;
  EngineOptions options;
  options.hook_limit = std::chrono::seconds(1);
  // without the hook's limit the run would wait for the hook's sleep
  run("name: f\ntimeout_secs: 1\non_flow_start:\n  - run: sleep 100\nsteps:\n  - {label: slow, run: 'sleep 100'}\n"
      "  - {label: after, run: 'true'}\n",
      rec, {}, {}, {}, options);
  // The hook killed at its one-second limit does not stop the flow: step 0 still starts. That step
  // then exceeds the flow's timeout_secs of 1 and counts as failed, so the step after it never
  // starts.
  EXPECT_EQ(rec.outline(), (std::vector<std::string>{"flow started", "started 0", "completed 0 failed", "flow failed"}));
  // The error text is the same word a cancel would suggest, but the status is failed, for the step
  // and for the flow.
  EXPECT_EQ(rec.all<StepCompleted>().at(0).error, "Cancelled");
}

TEST(FlowEngine, StepsThatRunNothingAreSkippedAndEnvironmentsLayer) {
  testkit::TempDir dir;
  Recorded rec;
  run("name: f\nenv: {A: flow, B: flow, C: flow}\non_flow_start:\n  - run: echo \"$A $B $C\" > '" +
          (dir / "hook").string() +
          "'\nsteps:\n  - {label: env, run: 'echo $A $B $C', env: {C: step}}\n"
          "  - {label: nested, run_flow: other.yml}\n  - {label: judged, assert_with_ai: it works}\n",
      rec, {}, {{"B", "override"}});
  // The hook sees the override of B but not the flow's env: A and C expand to nothing, leaving the
  // two spaces around "override".
  EXPECT_EQ(test::read_file(dir / "hook"), " override \n");
  const auto out = rec.all<Output>();
  ASSERT_EQ(out.size(), 1u);
  // One value from each layer: A from the flow, B from the override that beats the flow, C from
  // the step that beats the flow.
  EXPECT_EQ(out[0].line, "flow override step");
  const auto done = rec.all<StepCompleted>();
  // Steps that are skipped for having nothing to run do report a StepCompleted, unlike steps left
  // over after a failure, and they leave the flow passed.
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[1].status, FlowStatus::Skipped);
  EXPECT_EQ(done[1].error, "RunFlow nesting not yet supported");
  EXPECT_EQ(done[2].status, FlowStatus::Skipped);
  EXPECT_EQ(done[2].error, "AI assertion steps are not evaluated");
  const FlowRunSummary s = summary_of(rec);
  EXPECT_EQ((std::array{s.passed_steps, s.skipped_steps}), (std::array{1u, 2u}));
  EXPECT_EQ(rec.all<FlowCompleted>().at(0).status, FlowStatus::Passed);
}

TEST(FlowEngine, AssertionsAreJudgedInOrderAndTheFirstFailureIsTheError) {
  using Kind = StepAssertion::Kind;
  auto cases_with = [](std::initializer_list<persistence::testflow_store::TestCaseStatus> statuses) {
    std::vector<TestCaseResult> out;
    for (auto s : statuses)
      out.push_back(TestCaseResult{"t", std::nullopt, s, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    return out;
  };
  using S = persistence::testflow_store::TestCaseStatus;
  runners::StepOutput ok;
  ok.output = "all good\nok 3";
  ok.exit_code = 0;
  ok.success = true;
  // Still marked successful, but without an exit code, to show that a missing code does not count
  // as 0.
  runners::StepOutput none = ok;
  none.exit_code.reset();
  runners::StepOutput three_of_four = ok;
  three_of_four.test_cases = cases_with({S::Passed, S::Passed, S::Passed, S::Failed});
  struct Case {
    std::vector<StepAssertion> assertions;
    // Points at one of the locals above, which therefore have to outlive the table.
    const runners::StepOutput* output;
    std::optional<std::string> error;
  };
  // An assertion is written as kind, code, text, pct. An empty forbidden text is found in any
  // output, so it fails. Three passes out of four give 75.0%, below 80; a pct of 0.8 passes
  // because it means 0.8 percent, not a fraction. Output without test cases satisfies both
  // AllTestsPass and a minimum of 80. Where two assertions fail, the first gives the error, even
  // when its fault is a pattern that does not compile.
  const Case cases[] = {
      {{{Kind::ExitCode, 0, "", 0}}, &ok, std::nullopt},
      {{{Kind::ExitCode, 0, "", 0}}, &none, "Expected exit code 0, got None"},
      {{{Kind::ExitCode, 1, "", 0}}, &ok, "Expected exit code 1, got Some(0)"},
      {{{Kind::OutputContains, 0, "good", 0}}, &ok, std::nullopt},
      {{{Kind::OutputNotContains, 0, "", 0}}, &ok, "Output contains forbidden text: "},
      {{{Kind::OutputMatches, 0, "ok \\d$", 0}}, &ok, std::nullopt},
      {{{Kind::OutputMatches, 0, "(unbalanced", 0}, {Kind::OutputContains, 0, "absent", 0}},
       &ok,
       "Invalid regex pattern '(unbalanced': missing ): (unbalanced"},
      {{{Kind::OutputContains, 0, "absent", 0}, {Kind::OutputContains, 0, "also absent", 0}},
       &ok,
       "Output does not contain: absent"},
      {{{Kind::AllTestsPass, 0, "", 0}}, &ok, std::nullopt},
      {{{Kind::AllTestsPass, 0, "", 0}}, &three_of_four, "1 test(s) failed"},
      {{{Kind::MinPassRate, 0, "", 80}}, &three_of_four, "Pass rate 75.0% is below minimum 80.0%"},
      {{{Kind::MinPassRate, 0, "", 0.8}}, &three_of_four, std::nullopt},
      {{{Kind::MinPassRate, 0, "", 80}}, &ok, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.value_or("(passes)"));
    EXPECT_EQ(judge_assertions(c.assertions, *c.output), c.error);
  }
}

}  // namespace
}  // namespace corvanta::testflow::flow_engine
