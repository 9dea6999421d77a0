/*
 * Checks how the Vitest and Cargo runners turn a test command into one that reports JSON, and how
 * they read that report back into test cases. The command and parser tests work on fixed strings,
 * with brief() flattening the parsed cases for comparison. The last two tests write a small
 * project into a temporary folder and run the real tool through run_with(), and they are skipped
 * when the tool cannot be used. Both projects contain a failing test on purpose, so the step as a
 * whole must fail while its cases are still read.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "corvanta/process/command.h"
#include "corvanta/testflow/runners/cargo.h"
#include "corvanta/testflow/runners/vitest.h"
#include "corvanta/testkit/npm_tool.h"
#include "corvanta/testkit/temp.h"
#include "support.h"

namespace corvanta::testflow::runners {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using S = TestCaseStatus;

// The stream is a temporary, so the file is flushed and closed when the statement ends and a
// process started next sees all of it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Nothing reads the queue here: the callers look only at the returned StepOutput.
StepOutput run_with(const TestRunner& runner, RunStep step) {
  return test::on_runtime([&]() -> asio::awaitable<StepOutput> {
    auto [tx, rx] = runtime::make_bounded_queue<OutputLine>(256);
    auto dropped = std::move(rx);
    const FlowStep s(step);
    // the operation borrows the step and the map until it completes
    const EnvMap env;
    auto running = runner.run_step(s, env, std::move(tx), {});
    co_return co_await std::move(running);
  });
}

// Writes each case as suite|name|status|milliseconds|error; with "-" for a value that is absent.
// An empty suite stays empty, so it can be told from none, and an empty list gives "".
std::string brief(const std::vector<TestCaseResult>& cases) {
  std::string out;
  for (const auto& c : cases) {
    out += c.suite.value_or("-") + "|" + c.name + "|" + std::string(to_string(c.status)) + "|" +
           (c.duration_ms ? std::to_string(*c.duration_ms) : "-") + "|" + c.error_message.value_or("-") + ";";
  }
  return out;
}

TEST(VitestRunner, AsksForTheReportOnce) {
  EXPECT_EQ(VitestRunner::reporter_command("  npx vitest run \n"), "npx vitest run --reporter=json");
  EXPECT_EQ(VitestRunner::reporter_command("vitest --reporter json"), "vitest --reporter json");
  EXPECT_EQ(VitestRunner::reporter_command("vitest --reporter=json-x"), "vitest --reporter=json-x");
}

TEST(VitestRunner, ReadsTheFirstObjectOfTheOutputAsTheReport) {
  const VitestRunner v;
  // The failure message holds an unbalanced brace inside a string, which must not end the object
  // early. The other fields pin the conversions: titles join with " > ", 12.9 ms becomes 12,
  // messages join with a line feed, a missing title becomes "unknown", and "PASSED" in capitals is
  // read as skipped.
  const std::string report = R"({"numPassedTests":1,"testResults":[{"testFilePath":"/p/a.test.ts","testResults":[)"
                             R"({"ancestorTitles":["math","add"],"title":"sums","status":"passed","duration":12.9},)"
                             R"({"title":"breaks","status":"failed","failureMessages":["expected {a: 1} }","second"]},)"
                             R"({"status":"todo"},{"title":"caps","status":"PASSED"}]}]})";
  struct Case {
    std::string output;
    std::optional<std::string> cases;  // brief(), none for no report
  };
  // No report and a report without cases differ: an empty file list gives nothing, while one file
  // with no tests gives an empty list. A negative count, a title that is a number, a repeated key
  // or a cut-off object refuses the whole report.
  const Case cases[] = {
      {"RUN v3\n" + report + "\ntrailing {",
       "math > add|sums|passed|12|-;-|breaks|failed|-|expected {a: 1} }\nsecond;-|unknown|pending|-|-;-|caps|skipped|-|-;"},
      {"no report", std::nullopt},
      {"{\"logged\": true}\n" + report, "-"},  // the first object is no report: it lists no file
      {R"({"testResults":[]})", std::nullopt},
      {R"({"testResults":[{"assertionResults":[]}]})", ""},
      {R"({"numPassedTests":-1,"testResults":[{"testResults":[]}]})", std::nullopt},
      {R"({"testResults":[{"testResults":[{"title":1}]}]})", std::nullopt},
      {R"({"testResults":[], "testResults":[]})", std::nullopt},
      {"{\"testResults\":[", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = v.parse_results(c.output);
    // brief() never yields a bare "-", so it can mark the object that parses but is no report.
    if (c.cases == "-") {
      EXPECT_FALSE(got);
    } else if (!c.cases) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(brief(*got), *c.cases);
    }
  }
}

TEST(CargoTestRunner, AsksForJsonEventsAfterTheFirstSeparator) {
  EXPECT_EQ(CargoTestRunner::json_format_command(" cargo test "), "cargo test -- -Z unstable-options --format=json");
  // The flags go right behind the first separator, and the later "--" stays among the test
  // binary's arguments.
  EXPECT_EQ(CargoTestRunner::json_format_command("cargo test -- --nocapture -- x"),
            "cargo test -- -Z unstable-options --format=json --nocapture -- x");
  EXPECT_EQ(CargoTestRunner::json_format_command("cargo test --"), "cargo test -- -- -Z unstable-options --format=json");
  // The command already asks for a format, so there is no rewritten command to return.
  EXPECT_FALSE(CargoTestRunner::json_format_command("cargo test -- --format json"));
}

TEST(CargoTestRunner, EveryTestEventLineIsACase) {
  const CargoTestRunner c;
  // The name splits at its last "::", so "a::b::works" is suite "a::b" and name "works", and
  // "::root" has an empty suite. exec_time is in seconds: 0.0125 is 12.5 ms, cut to 12. Only the
  // failed case keeps its stdout as the error. Suite and bench events, the line with a repeated
  // key and text that is not JSON add no case.
  const std::string output =
      "   Compiling demo v0.1.0\r\n"
      R"({ "type": "suite", "event": "started", "test_count": 3 })"
      "\n"
      R"({ "type": "test", "event": "started", "name": "a::b::works" })"
      "\n"
      R"({ "type": "test", "name": "a::b::works", "event": "ok", "exec_time": 0.0125 })"
      "\n"
      R"({ "type": "test", "name": "breaks", "event": "failed", "stdout": "boom\n" })"
      "\n"
      R"({ "type": "test", "name": "::root", "event": "ignored", "stdout": "dropped" })"
      "\n"
      R"({ "type": "test", "name": "slow", "event": "timeout" })"
      "\n"
      R"({ "type": "test", "name": "x", "event": "ok", "event": "ok" })"
      "\n"
      "{ not json\n\n"
      R"({ "type": "bench", "name": "b", "event": "ok" })";
  auto got = c.parse_results(output);
  ASSERT_TRUE(got);
  EXPECT_EQ(brief(*got),
            "a::b|works|pending|-|-;a::b|works|passed|12|-;-|breaks|failed|-|boom\n;|root|skipped|-|-;"
            "-|slow|pending|-|-;");
  EXPECT_FALSE(c.parse_results(R"({ "type": "suite", "event": "ok", "passed": 1 })"));
  EXPECT_FALSE(c.parse_results("plain output"));
}

TEST(CargoTestRunner, RunsACratesTestsOnTheStableToolchain) {
  std::string why;
  try {
    // A cargo that exits with an error and one that cannot be started both lead to the skip below.
    if (!process::run(process::Command("cargo", {"--version"})).status.success()) why = "cargo does not run";
  } catch (const process::Error& e) {
    why = e.what();
  }
  if (!why.empty()) GTEST_SKIP() << "cargo is not on PATH: " << why;
  testkit::TempDir dir;
  write(dir / "Cargo.toml", "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write(dir / "src" / "lib.rs",
        "#[cfg(test)]\nmod tests {\n  #[test] fn passes() {}\n  #[test] fn fails() { panic!(\"boom\"); }\n"
        "  #[test] #[ignore] fn ignored() {}\n}\n");
  RunStep step;
  step.label = "cargo";
  step.run = "cargo test --offline --quiet";
  step.cwd = dir.path().string();
  step.env = {{"CARGO_TARGET_DIR", (dir / "target").string()}};
  const StepOutput out = run_with(CargoTestRunner(), step);
  EXPECT_FALSE(out.success);
  std::map<std::string, S> results;
  for (const auto& c : out.test_cases) {
    // A test's started event is a pending case of its own, as the parser test above shows, so only
    // the final states are compared.
    if (c.status != S::Pending) results[c.name] = c.status;
  }
  EXPECT_EQ(results, (std::map<std::string, S>{{"passes", S::Passed}, {"fails", S::Failed}, {"ignored", S::Skipped}}))
      << out.output;
}

TEST(VitestRunner, RunsAProjectsTestsAndReadsEveryCase) {
  const testkit::NpmTool vitest = testkit::npm_tool("vitest", "3", "vitest");
  if (!vitest.bin) GTEST_SKIP() << vitest.why_not;
  testkit::TempDir dir;
  write(dir / "package.json", "{\"name\":\"demo\",\"private\":true}\n");
  write(dir / "demo.test.js",
        "test('passes', () => { expect(1).toBe(1); });\n"
        "test('fails with a brace', () => { throw new Error('unbalanced } and {'); });\n"
        "test.todo('later');\n");
  RunStep step;
  step.label = "vitest";
  // The quotes keep a path with spaces in one piece, and --globals lets the test file use test and
  // expect without importing them.
  step.run = "'" + vitest.bin->string() + "' run --globals --root '" + dir.path().string() + "'";
  step.cwd = dir.path().string();
  const StepOutput out = run_with(VitestRunner(), step);
  EXPECT_FALSE(out.success);
  std::map<std::string, S> results;
  for (const auto& c : out.test_cases) results[c.name] = c.status;
  EXPECT_EQ(results,
            (std::map<std::string, S>{{"passes", S::Passed}, {"fails with a brace", S::Failed}, {"later", S::Pending}}))
      << out.output;
}

}  // namespace
}  // namespace corvanta::testflow::runners
