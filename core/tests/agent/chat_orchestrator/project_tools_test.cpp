// Skills, checkpoints, the consult prompt, scripts, session search and the
// tool catalogue, over real folders, a real shadow repository, a real
// sessions.db and real child processes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "corvanta/testkit/program.h"
#include "tool_fixture.h"
#include "corvanta/agent/chat_orchestrator/tool_channels.h"
#include "corvanta/agent/checkpoints/checkpoints.h"
#include "corvanta/agent/sessions/store.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

namespace fs = std::filesystem;
using testing::make_call;

class ProjectToolsTest : public testing::ToolTest {};

// Whether any process's command line holds `needle`.
bool process_running(std::string_view needle) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = corvanta::testkit::read_proc_file(entry.path() / "cmdline").value_or("");
    if (cmdline.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ProjectToolsTest, Skills) {
  const std::string created =
      result(make_call("skill_create", {{"name", "deploy"}, {"description", "Ship it"}, {"steps", "1. build\n2. push"}}))
          .output;
  const fs::path file = project() / ".corvanta" / "skills" / "deploy.md";
  EXPECT_EQ(created, "Skill 'deploy' created at " + file.string());
  EXPECT_TRUE(fs::exists(file));
  result(make_call("skill_create", {{"name", "deploy-docs"}, {"description", "Ship the docs"}}));
  EXPECT_EQ(result(make_call("skill_improve", {{"name", "deploy"}, {"success", "false"}})).output,
            "Skill 'deploy' updated (success=true)");
  result(make_call("skill_improve", {{"name", "deploy"}, {"success", false}}));

  const std::string found = result(make_call("skill_search", {{"query", "deploy"}})).output;
  EXPECT_TRUE(found.starts_with("Found 2 skill(s):\n\n1. **deploy** (v3) — Ship it (1/2 success)\n\n1. build\n2. push"))
      << found;
  EXPECT_TRUE(found.ends_with("2. **deploy-docs** (v1) — Ship the docs\n")) << found;
  EXPECT_EQ(result(make_call("skill_search", {{"query", "zebra"}})).output, "No matching skills found.");

  EXPECT_EQ(result(make_call("skill_improve", {{"name", "nope"}})).error,
            "Failed to improve skill: Skill 'nope' not found");
  EXPECT_EQ(result(make_call("skill_create", {{"name", "deploy"}, {"description", "again"}})).error,
            "Failed to create skill: Skill 'deploy' already exists");
  EXPECT_EQ(hard_error(make_call("skill_search", {{"query", 1u}})), "skill_search requires 'query' parameter");
  EXPECT_EQ(hard_error(make_call("skill_create", {{"name", "x"}})), "skill_create requires 'description'");
}

TEST_F(ProjectToolsTest, CheckpointsOverAShadowRepository) {
  EXPECT_EQ(result(make_call("list_checkpoints")).output, "No checkpoints for this session.");
  testing::write(project() / "a.txt", "one");
  checkpoints::CheckpointManager manager(project());
  checkpoints::CheckpointRecord record{
      checkpoints::checkpoint_tag("s1", "call1"), "s1", "call1", "write_file", {"a.txt"}};
  checkpoints::create_checkpoint(manager, {"a.txt"}, record);
  testing::write(project() / "a.txt", "two");

  EXPECT_EQ(result(make_call("list_checkpoints")).output, "No checkpoints for this session.");
  state_.session_id = "s1";
  EXPECT_EQ(result(make_call("list_checkpoints")).output, "1 checkpoint(s):\ncp-s1-call1");
  EXPECT_EQ(result(make_call("rollback_to_checkpoint", {{"checkpoint_id", "cp-s1-call1"}})).output,
            "Rolled back to cp-s1-call1. Restored 1 file(s): a.txt");
  EXPECT_EQ(testing::slurp(project() / "a.txt"), "one");

  for (const char* bad : {"--help", "main", "HEAD~1", "cp-../x"}) {
    EXPECT_EQ(result(make_call("rollback_to_checkpoint", {{"checkpoint_id", bad}})).error,
              fmt::format("Rollback failed: invalid checkpoint id '{}'", bad));
  }
  EXPECT_EQ(result(make_call("rollback_to_checkpoint", {{"checkpoint_id", "cp-s1-none"}})).error,
            "Rollback failed: Checkpoint 'cp-s1-none' not found");
  EXPECT_EQ(hard_error(make_call("rollback_to_checkpoint", {{"checkpoint_id", 3u}})),
            "rollback_to_checkpoint requires 'checkpoint_id'");
}

TEST_F(ProjectToolsTest, ConsultPrompt) {
  EXPECT_EQ(result(make_call("consult_panel", {{"question", "Tabs or spaces?"}})).output,
            "[Panel: single-provider deep analysis — multi-model fan-out available when gateway is connected]\n"
            "\n"
            "Use this structured prompt to reason through the question:\n"
            "\n"
            "You are being asked to provide a thorough, multi-perspective analysis.\n"
            "\n"
            "Question: Tabs or spaces?\n"
            "\n"
            "Provide your answer in this structure:\n"
            "## Approach A (Conservative)\n"
            "[The safe, well-tested approach]\n"
            "\n"
            "## Approach B (Modern)\n"
            "[The cutting-edge approach]\n"
            "\n"
            "## Approach C (Pragmatic)\n"
            "[The balanced approach for this specific context]\n"
            "\n"
            "## Consensus\n"
            "[What all perspectives agree on]\n"
            "\n"
            "## Recommendation\n"
            "[Your recommended approach with reasoning]\n"
            "\n"
            "## Risks\n"
            "[Key risks to watch for]\n"
            "\n"
            "Note: In full panel mode, this question would be sent to 3 models (Claude, GPT-4o, Gemini) in parallel "
            "for diverse perspectives.");
  EXPECT_EQ(hard_error(make_call("consult_panel", {{"question", 7u}})), "consult_panel requires 'question'");
}

TEST_F(ProjectToolsTest, ScriptStoppedAtItsLimitWritesNothingMore) {
  // a sleep of this test's own (7.<pid> seconds): another run of the suite
  // on the machine sleeps for another time
  const std::string sleep_for = fmt::format("7.{}", ::getpid());
  ToolExecutionResult r = result(make_call(
      "execute_script",
      {{"script", fmt::format(R"(bash("sleep {}") write_file("late.txt", "written after the limit"))", sleep_for)},
       {"timeout_seconds", 1u}}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Script timed out after 1s");
  // the tool answers once the run has ended: its commands are gone and
  // nothing more gets written
  EXPECT_FALSE(process_running(sleep_for));
  EXPECT_FALSE(fs::exists(project() / "late.txt"));

  r = result(make_call("execute_script",
                       {{"script", R"(print("hi") write_file("a.txt", "x") error("boom"))"}, {"timeout_seconds", 2.5}}));
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.error->find("boom"), std::string::npos);
  EXPECT_TRUE(r.output.starts_with("Script executed with errors (1 tool calls, ")) << r.output;
  EXPECT_NE(r.output.find("\nOutput:\nhi\n"), std::string::npos) << r.output;
  EXPECT_EQ(testing::slurp(project() / "a.txt"), "x");

  r = result(make_call("execute_script", {{"script", ""}}));
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.output.starts_with("Script executed successfully (0 tool calls, ")) << r.output;
  EXPECT_EQ(hard_error(make_call("execute_script", {{"script", 1u}})), "execute_script requires 'script'");
}

// CPU time (clock ticks) of every thread of this process but the caller.
std::uint64_t other_threads_cpu() {
  const std::string self = std::to_string(::gettid());
  std::uint64_t ticks = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    if (e.path().filename() == self) continue;
    const std::string stat = corvanta::testkit::read_proc_file(e.path() / "stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    std::uint64_t utime = 0, stime = 0;
    fields >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks;
}

TEST_F(ProjectToolsTest, ScriptTimeLimitHoldsInsideLibraryCalls) {
  // each call runs long in C; pcall takes each call's own limit, so only the
  // time limit ends these
  const char* scripts[] = {
      "local s = string.rep('a', 40) local p = ('a*'):rep(25) .. 'b' while true do pcall(string.find, s, p) end",
      "local s = string.rep('(', 200000) while true do pcall(string.match, s, '%b()') end",
  };
  for (const char* script : scripts) {
    const ToolExecutionResult r = result(make_call("execute_script", {{"script", script}, {"timeout_seconds", 1u}}));
    EXPECT_FALSE(r.success) << script;
    EXPECT_EQ(r.error, "Script timed out after 1s") << script;
    // and no thread of this process goes on working: over half a second a
    // busy thread would gain 50 ticks
    const std::uint64_t before = other_threads_cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(other_threads_cpu() - before, 20u) << script;
  }
}

TEST_F(ProjectToolsTest, SearchSessions) {
  EXPECT_EQ(result(make_call("search_sessions", {{"query", "parser"}})).output, "No matching sessions found.");
  auto store = sessions::store::open_session_store(project());
  sessions::store::ensure_session(store, "s1", project().string());
  for (int i = 0; i < 12; ++i)
    sessions::store::append_message(store, "s1", "user", "fix the parser " + std::to_string(i));
  // 199 ASCII bytes then a two-byte character: the preview stops before it
  sessions::store::append_message(store, "s1", "assistant", "lexer " + std::string(193, 'x') + "\xc3\xa9" + "tail");

  struct Case {
    json::Value limit;
    std::size_t hits;
  };
  for (const Case& c : {Case{json::Value(50u), 10}, Case{json::Value(0u), 0}, Case{json::Value(-1), 5},
                        Case{json::Value(2.5), 5}, Case{json::Value(3u), 3}}) {
    const std::string out = result(make_call("search_sessions", {{"query", "parser"}, {"limit", c.limit}})).output;
    if (c.hits == 0) {
      EXPECT_EQ(out, "No matching sessions found.");
      continue;
    }
    EXPECT_TRUE(out.starts_with(fmt::format("Found {} result(s):\n\n- [s1] user: fix the parser ", c.hits))) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(c.hits) + 2) << out;
  }
  EXPECT_EQ(result(make_call("search_sessions", {{"query", "lexer"}})).output,
            "Found 1 result(s):\n\n- [s1] assistant: lexer " + std::string(193, 'x') + "\n");
  EXPECT_TRUE(
      result(make_call("search_sessions", {{"query", "\"unbalanced"}})).error->starts_with("Session search failed: "));
  EXPECT_EQ(hard_error(make_call("search_sessions", {{"query", nullptr}})), "search_sessions requires 'query'");
}

TEST_F(ProjectToolsTest, ToolboxSearch) {
  const std::string builtin = result(make_call("toolbox_search", {{"query", "read"}})).output;
  EXPECT_TRUE(builtin.starts_with("Found ")) << builtin;
  EXPECT_NE(builtin.find("• **Read File** (`read_file`) — Read the contents of a file"), std::string::npos) << builtin;
  EXPECT_NE(builtin.find("[Core, active]"), std::string::npos) << builtin;
  EXPECT_EQ(result(make_call("toolbox_search", {{"query", ""}})).error, "Missing required parameter: query");
  EXPECT_EQ(result(make_call("toolbox_search", {{"query", "zzzqqq"}})).output,
            "No matching tools found. Try different keywords.");

  // the run's own catalogue: 20 hits, 15 lines
  auto shared = std::make_shared<SharedToolbox>();
  shared->toolbox = corvanta::toolbox::new_default_toolbox();
  for (int i = 0; i < 20; ++i) {
    corvanta::toolbox::register_tool(shared->toolbox, corvanta::toolbox::make_tool_definition(
                                                          fmt::format("widget_{:02}", i), "Widget", "widget maker"));
  }
  state_.toolbox = shared;
  const std::string out = result(make_call("toolbox_search", {{"query", "widget"}})).output;
  EXPECT_TRUE(out.starts_with("Found 20 tool(s):\n• **Widget** (`widget_")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 15) << out;
  EXPECT_NE(out.find("[Custom, deferred]"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
