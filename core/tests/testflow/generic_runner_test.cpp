/*
 * Runs real shell commands through GenericRunner and checks the StepOutput it returns together
 * with the lines it sends on a queue. Each test goes through run(), which builds the queue, hands
 * the sending end to run_step, awaits the result and then awaits the reader, so both halves of Ran
 * are complete on return. The tests cover how a command ends, a folder that does not exist, which
 * environment wins, cancelling, a receiver that is gone and a step of another kind.
 */
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "corvanta/testflow/runners/generic.h"
#include "corvanta/testkit/temp.h"
#include "support.h"

namespace corvanta::testflow::runners {
namespace {

namespace asio = boost::asio;
using test::on_runtime;

struct Ran {
  StepOutput out;
  std::vector<OutputLine> lines;
};

RunStep command(std::string run) {
  RunStep s;
  s.label = "step";
  s.run = std::move(run);
  return s;
}

// Runs the step with a receiver that takes every line (or none at all).
Ran run(FlowStep step, EnvMap env = {}, runtime::CancellationToken cancel = {}, bool keep_receiver = true) {
  // The captures may be references because on_runtime blocks until the coroutine has finished, so
  // step, env and cancel outlive it.
  return on_runtime([&]() -> asio::awaitable<Ran> {
    auto [tx, rx] = runtime::make_bounded_queue<OutputLine>(4);
    Ran r;
    auto ex = co_await asio::this_coro::executor;
    std::optional<runtime::QueueReceiver<OutputLine>> receiver;
    if (keep_receiver)
      receiver.emplace(std::move(rx));
    else {
      // The receiver dies with this block, before the step starts. Left in rx it would live until
      // the coroutine ends.
      auto dropped = std::move(rx);
    }
    std::vector<OutputLine>* lines = &r.lines;
    // The receiver and the pointer are parameters, not captures: a coroutine keeps its parameters
    // in its own frame, while captures would die with the temporary lambda at the end of this
    // statement.
    auto reading = asio::co_spawn(
        ex,
        [](std::optional<runtime::QueueReceiver<OutputLine>> rx,
           std::vector<OutputLine>* lines) -> asio::awaitable<void> {
          if (!rx) co_return;
          while (auto l = co_await rx->recv()) lines->push_back(std::move(*l));
        }(std::move(receiver), lines),
        asio::use_awaitable);
    GenericRunner runner;
    auto running = runner.run_step(step, env, std::move(tx), cancel);
    r.out = co_await std::move(running);
    co_await std::move(reading);
    co_return r;
  });
}

TEST(GenericRunner, ReportsHowTheCommandEnded) {
  struct Case {
    std::string run;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> error;
    std::string output;
  };
  const Case cases[] = {
      {"exit 3", 3, "Process exited with code Some(3)", ""},
      {"echo x; kill -9 $$", std::nullopt, "Process exited with code None", "x"},
      {"printf 'a\\r\\nb'", 0, std::nullopt, "a\nb"},
      // bytes that are no UTF-8 are shown, on either stream, and reading goes on
      {"printf '\\377\\n' >&2; printf '\\377\\nafter\\n'", 0, std::nullopt, ""},
      // a command that starts like an option is still the command
      {"-c", 127, "Process exited with code Some(127)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    const Ran r = run(command(c.run));
    EXPECT_EQ(r.out.exit_code, c.exit_code);
    EXPECT_EQ(r.out.error, c.error);
    EXPECT_EQ(r.out.success, !c.error);
    // This looks for the escape as typed in the command, not for the byte. The two streams may
    // arrive in either order, so the lines are compared as a multiset.
    if (c.run.find("\\377") != std::string::npos) {
      std::multiset<std::string> seen;
      for (const auto& l : r.lines) seen.insert((l.is_stderr ? "err:" : "out:") + l.line);
      EXPECT_EQ(seen, (std::multiset<std::string>{"err:\xEF\xBF\xBD", "out:\xEF\xBF\xBD", "out:after"}));
      EXPECT_NE(r.out.output.find("after"), std::string::npos);
    } else if (c.run != "-c") {
      EXPECT_EQ(r.out.output, c.output);
    }
  }
}

TEST(GenericRunner, AMissingFolderFailsTheStart) {
  RunStep s = command("true");
  s.cwd = "/nonexistent/folder/for/flows";
  const Ran r = run(s);
  EXPECT_EQ(r.out.output.rfind("Failed to spawn process: ", 0), 0u) << r.out.output;
  EXPECT_EQ(r.out.error, r.out.output);
  EXPECT_FALSE(r.out.exit_code);
}

TEST(GenericRunner, StepEnvBeatsTheEnginesMapWhichBeatsTheDaemonsAndSecretsStayHome) {
  testkit::ScopedEnv a("FLOW_TEST_A", "daemon"), b("FLOW_TEST_B", "daemon"), c("FLOW_TEST_C", "daemon");
  testkit::ScopedEnv secret("FLOW_TEST_TOKEN", "hunter2");
  // A is set only by the daemon, B also by the engine and C by all three, so each word names its
  // winner. The brackets make an empty value visible.
  RunStep s = command("echo $FLOW_TEST_A $FLOW_TEST_B $FLOW_TEST_C [$FLOW_TEST_TOKEN]");
  s.env = {{"FLOW_TEST_C", "step"}};
  const Ran r = run(s, {{"FLOW_TEST_B", "engine"}, {"FLOW_TEST_C", "engine"}});
  EXPECT_EQ(r.out.output, "daemon engine step []");
}

TEST(GenericRunner, ACancelledTokenKillsTheCommand) {
  runtime::CancellationToken cancel;
  cancel.cancel();
  const Ran r = run(command("echo never; sleep 100"), {}, cancel);
  EXPECT_EQ(r.out.error, "Cancelled");
  EXPECT_FALSE(r.out.exit_code);
  EXPECT_FALSE(r.out.success);
}

TEST(GenericRunner, ADroppedReceiverLosesNothingOfTheOutput) {
  const Ran r = run(command("seq 1 1000"), {}, {}, false);
  EXPECT_TRUE(r.out.success);
  std::ostringstream expected;
  for (int i = 1; i <= 1000; ++i) expected << (i > 1 ? "\n" : "") << i;
  EXPECT_EQ(r.out.output, expected.str());
}

TEST(GenericRunner, CancellingKillsEveryProcessOfTheCommandsGroup) {
  testkit::TempDir dir;
  const auto pids = dir / "pids";
  runtime::CancellationToken cancel;
  // run() blocks this thread, so another one has to cancel. It counts line feeds, not numbers, so
  // a pid still being written does not count. If the wait times out it cancels all the same, and
  // the test does not sit through the sleeps.
  std::thread stopper([&] {
    test::wait_until([&] {
      const std::string text = test::read_file(pids);
      return std::count(text.begin(), text.end(), '\n') >= 3;
    });
    cancel.cancel();
  });
  const Ran r = run(command("sleep 100 & echo $! > '" + pids.string() + "'; sleep 100 & echo $! >> '" + pids.string() +
                            "'; echo $$ >> '" + pids.string() + "'; wait"),
                    {}, cancel);
  stopper.join();
  EXPECT_EQ(r.out.error, "Cancelled");
  std::istringstream in(test::read_file(pids));
  int pid = 0;
  int checked = 0;
  while (in >> pid) {
    EXPECT_TRUE(test::wait_until([&] { return test::is_gone(pid); })) << "pid " << pid << " survived";
    ++checked;
  }
  // Two sleeps and the shell itself. Without this count an empty pid file would pass the loop
  // unchecked.
  EXPECT_EQ(checked, 3);
}

TEST(GenericRunner, OnlyRunStepsAreRun) {
  const Ran r = run(FlowStep(AiAssertStep{"judge", "it works", std::nullopt}));
  EXPECT_EQ(r.out.error, "GenericRunner only handles Run steps");
  EXPECT_EQ(r.out.duration_ms, 0u);
  EXPECT_TRUE(r.lines.empty());
}

}  // namespace
}  // namespace corvanta::testflow::runners
