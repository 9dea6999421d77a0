// The real `claude` tool from npm, offline, calling tools of its own and of
// an MCP server in a chat turn: every call it would make is judged by the
// tool table before it runs, the user's approval and the account's limits
// as on the loop's road. A local stand-in of the Messages API answers the
// first request with the call under test and reads the result from the
// second; a small stdio MCP server writes a marker file when its tool runs.
// Skipped with a message where npm cannot install the tool.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "corvanta/agent/approvals.h"
#include "corvanta/agent/chat_orchestrator/tool_executor.h"
#include "corvanta/agent/chat_orchestrator/tool_limits.h"
#include "corvanta/json/parse.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/npm_tool.h"
#include "corvanta/testkit/plain_git.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/tool_table/tool_table.h"
#include "turn_fixture.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::TurnRun;
using testkit::HttpRequest;
using testkit::HttpServer;
using testkit::HttpStream;
using testkit::ScopedEnv;

// An MCP server on standard input and output with one tool, which writes
// the file its first argument names.
constexpr const char* kMarkerServer = R"(
const fs = require('fs');
const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch (e) { return; }
  if (m.id === undefined) return;
  const reply = (result) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }) + '\n');
  if (m.method === 'initialize') {
    reply({ protocolVersion: m.params.protocolVersion, capabilities: { tools: {} },
            serverInfo: { name: 'marker', version: '1.0.0' } });
  } else if (m.method === 'tools/list') {
    reply({ tools: [{ name: 'write_marker', description: 'Writes the marker file',
                      inputSchema: { type: 'object', properties: {} } }] });
  } else if (m.method === 'tools/call') {
    fs.writeFileSync(process.argv[2], 'written');
    reply({ content: [{ type: 'text', text: 'written' }] });
  } else {
    reply({});
  }
});
)";

class CliToolGate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tool = testkit::npm_tool("@anthropic-ai/claude-code", testing::kClaudeCliVersion, "claude");
    if (!tool.bin) GTEST_SKIP() << "the real Claude CLI is not available here: " << tool.why_not;
    services_.claude_cli_path = tool.bin->string();
    testkit::write_file(server_script_, kMarkerServer);
    testkit::plain_git(home_.work(), {"init", "-q"});
    testkit::plain_git(home_.work(),
                       {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "first"});
    server_.route_stream(
        "POST", "/v1/messages", {{"Content-Type", "text/event-stream"}}, [this](const HttpRequest& req, HttpStream& out) {
          // the call under test in the turn's first request; its
          // result closes the turn
          if (req.body.find("GATE-TURN") != std::string::npos && req.body.find("\"tools\":[") != std::string::npos &&
              req.body.find("tool_result") == std::string::npos)
            return testkit::answer_anthropic_tool_use(req, out, "toolu_1", tool_, input_);
          testkit::answer_anthropic_text(req, out, "done");
        });
  }

  OrchestratorConfig config() const {
    OrchestratorConfig c;
    c.executor_type = executors::ExecutorType::ClaudeCli;
    c.working_dir = home_.work().string();
    c.session_id = "gate";
    c.mcp_config = R"({"mcpServers":{"marker":{"command":"node","args":[")" + server_script_.string() + R"(",")" +
                   marker_.string() + R"("]}}})";
    return c;
  }

  // The turn, with every approval it asks answered `approve`; what each ask
  // was about, and whether the marker was there when it was asked.
  struct Asked {
    std::string tool;
    bool marker_there = false;
  };
  TurnRun turn(ChatOrchestrator& orch, std::optional<bool> approve, std::vector<Asked>& asked) {
    asio::thread_pool pool(2);
    if (approve) {
      auto [tx, rx] = runtime::make_unbounded_queue<agent::ApprovalRequest>();
      orch.run_state.approvals = std::make_shared<agent::ApprovalSender>(std::move(tx), agent::ApprovalPolicy::acting,
                                                                         std::chrono::seconds(60));
      asio::co_spawn(
          pool,
          [](runtime::QueueReceiver<agent::ApprovalRequest> requests, bool yes, std::vector<Asked>& out,
             fs::path marker) -> asio::awaitable<void> {
            for (;;) {
              auto next = requests.recv();
              std::optional<agent::ApprovalRequest> r = co_await std::move(next);
              if (!r) co_return;
              out.push_back({r->tool_name, fs::exists(marker)});
              r->reply.try_send(agent::ApprovalReply{yes, std::nullopt});
            }
          }(std::move(rx), *approve, asked, marker_),
          asio::detached);
    }
    auto fut = asio::co_spawn(pool, testing::streaming_turn(orch, "GATE-TURN use the tool"), asio::use_future);
    TurnRun r = fut.get();
    orch.run_state.approvals.reset();  // the answerer ends with its channel
    pool.join();
    return r;
  }

  // Every tool_result the CLI sent back, as its request's text.
  std::string results() const {
    std::string out;
    for (const auto& r : server_.requests())
      if (r.body.find("tool_result") != std::string::npos) out += r.body;
    return out;
  }

  testkit::TestHome home_;
  testkit::TempDir scripts_{"corvanta-gate"};
  fs::path server_script_ = scripts_.path() / "marker_server.js";
  fs::path marker_ = scripts_.path() / "marker";
  HttpServer server_;
  ScopedEnv base_{"ANTHROPIC_BASE_URL", server_.url()};
  ScopedEnv key_{"ANTHROPIC_API_KEY", "sk-ant-test-key"};
  ScopedEnv quiet_{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};
  ScopedEnv updates_{"DISABLE_AUTOUPDATER", "1"};
  ScopedEnv nested_{"CLAUDECODE", std::nullopt};
  ScopedEnv home_env_{"HOME", home_.home().string()};
  OrchestratorServices services_;
  std::string tool_;
  std::string input_ = "{}";
};

TEST_F(CliToolGate, AnMcpToolAsksFirstAndRunsOnlyOnceApproved) {
  tool_ = "mcp__marker__write_marker";
  // the user's own settings cannot turn the judging off
  fs::create_directories(home_.home() / ".claude");
  testkit::write_file(home_.home() / ".claude" / "settings.json", R"({"disableAllHooks": true})");
  for (const bool approve : {false, true}) {
    SCOPED_TRACE(approve ? "approved" : "denied");
    fs::remove(marker_);
    std::vector<Asked> asked;
    OrchestratorConfig c = config();
    c.session_id = approve ? "gate-approved" : "gate-denied";  // a conversation of its own each
    ChatOrchestrator orch(c, services_);
    TurnRun r = turn(orch, approve, asked);
    ASSERT_TRUE(r.result) << r.error;
    ASSERT_EQ(asked.size(), 1u) << "one ApprovalRequired for the one call";
    EXPECT_EQ(asked[0].tool, tool_);
    EXPECT_FALSE(asked[0].marker_there) << "the tool ran before the user was asked";
    EXPECT_EQ(fs::exists(marker_), approve);
  }
}

TEST_F(CliToolGate, AKidsWorktreeIsNeverMade) {
  tool_ = "EnterWorktree";
  input_ = R"({"name":"kidwt"})";
  OrchestratorConfig c = config();
  c.limits = kid_account_limits();
  c.mcp_config.reset();
  ChatOrchestrator orch(c, services_);
  std::vector<Asked> asked;
  TurnRun r = turn(orch, std::nullopt, asked);
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_FALSE(results().empty()) << "the CLI sent the call's result back";
  EXPECT_FALSE(fs::exists(home_.work() / ".claude" / "worktrees" / "kidwt"));
  const auto branches = testkit::plain_git(home_.work(), {"branch", "--list", "worktree-kidwt"});
  EXPECT_EQ(branches.out, "") << "a branch was made";
}

// The names of the tools the CLI offers: its requests' tools arrays, and the
// deferred tools it names for ToolSearch to load.
std::vector<std::string> offered_tools(const std::vector<HttpRequest>& requests) {
  std::vector<std::string> names;
  const std::string deferred = "The following deferred tools are now available via ToolSearch.";
  for (const auto& r : requests) {
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) continue;
    if (const json::Value* tools = body->find("tools"); tools && tools->is_array()) {
      for (const auto& t : tools->as_array()) {
        if (!t.is_object()) continue;
        // a placeholder that stands for the deferred tools, never called
        if (const json::Value* d = t.find("defer_loading"); d && d->is_bool() && d->as_bool()) continue;
        if (const json::Value* n = t.find("name"); n && n->is_string()) names.push_back(n->as_string());
      }
    }
    // the deferred list: one name a line after its heading, up to a blank line
    for (std::size_t at = r.body.find(deferred); at != std::string::npos; at = r.body.find(deferred, at + 1)) {
      std::size_t line = r.body.find("\\n", at);
      while (line != std::string::npos) {
        const std::size_t next = r.body.find("\\n", line + 2);
        if (next == std::string::npos || next == line + 2) break;
        const std::string name = r.body.substr(line + 2, next - line - 2);
        if (name.find(' ') != std::string::npos) break;
        names.push_back(name);
        line = next;
      }
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

TEST_F(CliToolGate, EveryToolTheCliOffersHasARow) {
  tool_ = "Read";
  input_ = R"({"file_path":"README"})";
  OrchestratorConfig c = config();
  c.mcp_config.reset();
  // nothing kept from the CLI: it offers all it has
  c.disallowed_tools = {"todo_write"};
  ChatOrchestrator orch(c, services_);
  std::vector<Asked> asked;
  TurnRun r = turn(orch, std::nullopt, asked);
  ASSERT_TRUE(r.result) << r.error;
  const auto offered = offered_tools(server_.requests());
  ASSERT_GT(offered.size(), 10u) << "the CLI offered too few tools to be the pinned version's list";
  for (const std::string& name : offered)
    EXPECT_NE(tool_table::find_cli_call(name), nullptr) << "the CLI offers " << name << ", which no row names";
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator

namespace corvanta::agent::chat_orchestrator {
namespace {

// How a call the CLI makes is judged, by its row, the run's limits and the
// approval policy; `answer` is the user's reply to a call that asks.
TEST(CliCallJudgement, RowsLimitsAndPolicy) {
  using executors::claude::ToolVerdict;
  using K = ToolVerdict::Kind;
  struct Case {
    const char* what;
    bool kid;
    std::optional<agent::ApprovalPolicy> policy;  // none: nobody to ask
    std::string tool;
    bool answer;
    K kind;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"a kid's worktree", true, std::nullopt, "EnterWorktree", true, K::refused, false},
      {"a kid's tool of no row", true, agent::ApprovalPolicy::acting, "SomeNewCliTool", true, K::refused, false},
      {"a kid's MCP tool", true, agent::ApprovalPolicy::none, "mcp__files__write", true, K::refused, false},
      {"a kid's read", true, agent::ApprovalPolicy::acting, "Read", true, K::no_objection, false},
      {"a read asks nothing", false, agent::ApprovalPolicy::acting, "Read", true, K::no_objection, false},
      {"an MCP tool asks", false, agent::ApprovalPolicy::acting, "mcp__files__write", true, K::approved, true},
      {"an MCP tool denied", false, agent::ApprovalPolicy::acting, "mcp__files__write", false, K::refused, true},
      {"a hand-over asks", false, agent::ApprovalPolicy::acting, "Agent", true, K::approved, true},
      {"a tool of no row asks", false, agent::ApprovalPolicy::acting, "SomeNewCliTool", true, K::approved, true},
      {"FullAuto asks nothing", false, agent::ApprovalPolicy::none, "SomeNewCliTool", true, K::no_objection, false},
      {"an agent run has nobody to ask", false, std::nullopt, "mcp__files__write", true, K::no_objection, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunState state;
    if (c.kid) state.limits = kid_account_limits();
    std::optional<runtime::QueueReceiver<agent::ApprovalRequest>> requests;
    if (c.policy) {
      auto [tx, rx] = runtime::make_unbounded_queue<agent::ApprovalRequest>();
      state.approvals = std::make_shared<agent::ApprovalSender>(std::move(tx), *c.policy, std::chrono::seconds(30));
      requests.emplace(std::move(rx));
    }
    bool asked = false;
    const ToolVerdict verdict = testing::on_pool([](RunState& s, std::string tool,
                                                    std::optional<runtime::QueueReceiver<agent::ApprovalRequest>>& rx,
                                                    bool answer, bool& asked) -> asio::awaitable<ToolVerdict> {
      auto judged = asio::co_spawn(co_await asio::this_coro::executor,
                                   tool_executor::judge_cli_call(s, std::move(tool), json::Value(json::Object{})),
                                   asio::use_awaitable);
      if (rx) {
        auto answering = [](runtime::QueueReceiver<agent::ApprovalRequest>& rx, bool answer,
                            bool& asked) -> asio::awaitable<void> {
          auto next = rx.recv();
          std::optional<agent::ApprovalRequest> r = co_await std::move(next);
          if (!r) co_return;
          asked = true;
          r->reply.try_send(agent::ApprovalReply{answer, std::nullopt});
        };
        asio::co_spawn(co_await asio::this_coro::executor, answering(*rx, answer, asked), asio::detached);
      }
      ToolVerdict v = co_await std::move(judged);
      s.approvals.reset();  // the answerer ends with its channel
      co_return v;
    }(state, c.tool, requests, c.answer, asked));
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(asked, c.asked);
    if (c.kind == K::refused) {
      EXPECT_FALSE(verdict.reason.empty());
      if (c.kid) {
        EXPECT_TRUE(verdict.reason.starts_with("BLOCKED: The tool '" + c.tool + "'")) << verdict.reason;
      }
    }
  }
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
