// Agent runs on the real runtime and a real orchestration database, with
// stand-in model tools first on PATH that record their arguments,
// environment and folder: the Claude CLI session path, the Gemini and
// Codex CLI paths with a providers.json key, a cancel mid-run, an unknown
// task, a run's end as its status before anyone is told of it, and the
// engine and model resolution.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent_dispatcher/agent_dispatcher.h"
#include "agent_worker/agent_worker.h"
#include "costs/ledger.h"
#include "corvanta/agent/chat_orchestrator/cli_tools.h"
#include "corvanta/agent/chat_orchestrator/tool_limits.h"
#include "corvanta/config/providers.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/npm_tool.h"
#include "corvanta/testkit/temp.h"
#include "handlers/agents/agents.h"
#include "state/daemon_state.h"
#include "state/task_board.h"

namespace corvanta::daemon::agent_worker {
namespace {

namespace fs = std::filesystem;
using Kind = AgentReport::Kind;
using agent::executors::ExecutorType;

// The stand-in's recorder: arguments (NUL-separated), folder, environment,
// standard input; then its scripted part.
const char* kRecorder = R"(#!/bin/bash
r="$FAKE_DIR/run"
mkdir -p "$r"
echo $$ > "$r/pid"
printf '%s\0' "$@" > "$r/argv"
pwd > "$r/cwd"
env > "$r/env"
)";

std::vector<std::string> split0(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Providers whose one entry, `name`, is the active one.
config::ProviderConfig only_provider(const std::string& name, config::Provider::Kind kind, const std::string& model,
                                     const std::string& key = "k") {
  config::ProviderConfig c;
  c.active_provider = name;
  config::Provider p;
  p.kind = kind;
  p.name = name;
  p.model = model;
  p.api_key = key;
  c.providers[name] = p;
  return c;
}

// Settings marks active the entry whose key is active_provider: here none,
// though one entry's name is that text.
config::ProviderConfig named_not_keyed() {
  config::ProviderConfig c = only_provider("work", config::Provider::Kind::openai, "gpt-4o");
  c.providers["work"].name = "Mine";
  c.active_provider = "Mine";
  return c;
}

bool process_alive(int pid) {
  std::string stat;
  try {
    stat = testkit::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  } catch (const std::exception&) {
    return false;
  }
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Waits until `done` holds, for at most a minute; whether it held.
bool until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class Worker : public ::testing::Test {
 protected:
  Worker() : rt_(2) {
    persistence::OrchestrationDbConfig config;
    config.db_path = data_.path() / "orch.db";
    db_ = std::make_shared<persistence::OrchestrationDb>(persistence::open_orchestration_db(config));
    persistence::migrate_orchestration_db(*db_);
    ctx_->db = db_;
    ctx_->records.tasks = std::make_shared<persistence::task_store::SqliteTaskStore>(*db_);
    ctx_->records.changelog = std::make_shared<persistence::ChangelogStore>(*db_);
    ctx_->records.locks = std::make_shared<TaskLocks>();
    ctx_->providers = std::make_shared<runtime::RwLock<config::ProviderConfig>>();
    deps_ = make_worker_deps(ctx_);
    rt_.start();
  }
  ~Worker() override {
    rt_.stop();
    rt_.join();
  }

  void tool(const std::string& name, const std::string& body) {
    const fs::path p = bin_.path() / name;
    testkit::write_file(p, std::string(kRecorder) + "cat > \"$r/stdin\"\ntouch \"$r/started\"\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  void use_only_provider(const std::string& name, config::Provider::Kind kind, const std::string& model,
                         const std::string& key) {
    *ctx_->providers->write() = only_provider(name, kind, model, key);
  }
  std::string recorded(const std::string& file) { return testkit::read_file(records_.path() / "run" / file); }
  bool started() { return fs::exists(records_.path() / "run" / "started"); }

  std::string add_task(const std::string& title) {
    agent::task_tracker::Task t = persistence::task_store::new_task();
    t.title = title;
    t.description = "Do it well";
    ctx_->records.tasks->save_task(t, std::nullopt);
    return t.id;
  }

  AgentRunRequest request(const std::string& task_id) {
    AgentRunRequest r;
    r.agent_id = "a-1";
    r.agent_type = "coder";
    r.task_id = task_id;
    r.working_dir = work_.path().string();
    return r;
  }

  // Runs the worker to its end (or until `cancel` fired and it ended) and
  // returns every report it sent.
  std::vector<AgentReport> run(AgentRunRequest r, runtime::CancellationToken cancel = {},
                               std::function<void()> while_running = {}) {
    auto [state_tx, state_rx] = runtime::make_watch(AgentRunState::running());
    auto [tx, rx] = runtime::make_bounded_queue<AgentReport>(1000);
    auto done = boost::asio::co_spawn(rt_.context(),
                                      run_agent_on_task(std::move(r), deps_, cancel, std::move(state_rx),
                                                        agent_dispatcher::ReportSender{std::move(tx), nullptr}),
                                      boost::asio::use_future);
    if (while_running) while_running();
    done.get();
    std::vector<AgentReport> out;
    while (auto x = rx.try_recv()) out.push_back(std::move(*x.value));
    return out;
  }

  testkit::TempDir data_{"corvanta-worker-data"};
  testkit::TempDir work_{"corvanta-worker-work"};
  testkit::TempDir bin_{"corvanta-fake-bin"};
  testkit::TempDir records_{"corvanta-fake-records"};
  testkit::TestHome home_;
  testkit::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  testkit::ScopedEnv fake_dir_{"FAKE_DIR", records_.path().string()};
  testkit::ScopedEnv claudecode_{"CLAUDECODE", "1"};
  std::shared_ptr<persistence::OrchestrationDb> db_;
  std::shared_ptr<WorkerContext> ctx_ = std::make_shared<WorkerContext>();
  std::shared_ptr<agent_dispatcher::AgentWorkerDeps> deps_;
  runtime::Runtime rt_;
};

TEST_F(Worker, ClaudeCliSessionRunsWithTheWorkersSessionAndTheCliToolNames) {
  tool("claude", R"(echo "all done")");
  const std::string id = add_task("Fix the bug");
  AgentRunRequest r = request(id);
  r.allowed_tools = {"read_file", "bash", "edit_file"};
  log::init("corvanta_core=info");
  testkit::LogCapture logs;
  const auto reports = run(r);
  // the check before the run found the tool; the run starts that one
  EXPECT_EQ(
      logs.count("agent::executors::claude", "Claude CLI resolved via `which`: " + (bin_.path() / "claude").string()),
      1u);

  std::vector<std::string> argv = split0(recorded("argv"));
  // the run's own settings file (its tool hook) is gone with the run
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--settings") argv[i + 1] = "<settings>";
  const std::string session = agent::chat_orchestrator::cli_session_id("worker-a-1-" + id);
  EXPECT_EQ(argv, (std::vector<std::string>{"--print", "--output-format", "json", "--session-id", session, "--settings",
                                            "<settings>", "--allowedTools", "Read,Bash,Edit,NotebookEdit", "-p"}));
  EXPECT_EQ(recorded("cwd"), work_.path().string() + "\n");
  EXPECT_EQ(recorded("env").find("CLAUDECODE"), std::string::npos);
  EXPECT_NE(recorded("stdin").find("# Task: Fix the bug\n"), std::string::npos);

  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].kind, Kind::Progress);
  EXPECT_EQ(reports[0].message, "Agent a-1 starting on task " + id);
  EXPECT_EQ(reports[0].percent_complete, 0.0f);
  EXPECT_EQ(reports[1].kind, Kind::Complete);
  EXPECT_EQ(reports[1].summary, "all done");
  EXPECT_FALSE(reports[1].failed);
  EXPECT_EQ(reports[2].state, AgentRunState::completed());

  const auto task = ctx_->records.tasks->get_task(id);
  ASSERT_EQ(task->handover_log.size(), 2u);
  EXPECT_EQ(task->handover_log[0].handover_type, agent::task_tracker::HandoverType::Spawn);
  EXPECT_EQ(task->handover_log[0].provider_model, "Claude CLI");
  EXPECT_EQ(task->handover_log[1].handover_type, agent::task_tracker::HandoverType::Complete);
  EXPECT_EQ(task->handover_log[1].result, "all done");
  // a second run counts its attempt from the stored log
  run(request(id));
  EXPECT_EQ(ctx_->records.tasks->get_task(id)->handover_log.back().attempt_number, 2u);
}

TEST_F(Worker, AFailingCliEndsFailedWithACompleteMarkedFailed) {
  tool("claude", R"(echo "it broke" >&2; exit 3)");
  const std::string id = add_task("t");
  const auto reports = run(request(id));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].kind, Kind::Complete);
  EXPECT_TRUE(reports[1].failed);
  EXPECT_EQ(reports[1].summary.rfind("Claude CLI error: ", 0), 0u) << reports[1].summary;
  EXPECT_EQ(reports[2].state.kind, AgentRunState::Kind::Failed);
  EXPECT_EQ(ctx_->records.tasks->get_task(id)->handover_log.back().handover_type,
            agent::task_tracker::HandoverType::Failed);
}

// What the Claude CLI's result object says the run used is the run's usage:
// its end report and its hand-over entry carry it, at the tool's own cost, else at the ledger's price (3 and 15 dollars a million
// for a model the table does not name). A plain answer reports none; a
// result marked as an error fails the run in its words.
TEST_F(Worker, TheClaudeCliResultsUsageIsTheRuns) {
  struct Case {
    const char* name;
    std::string out;
    std::string summary;
    std::optional<RunUsage> usage;
    std::string then = "";  // what the stand-in does after its answer
  };
  const std::string result = R"({"type":"result","subtype":"success","session_id":"s",)";
  const std::vector<Case> cases = {
      {"with its cost",
       result +
           R"("is_error":false,"result":"Fixed","total_cost_usd":0.0123,"usage":{"input_tokens":4000,"output_tokens":210}})",
       "Fixed", RunUsage{4000, 210, 0.0123}},
      {"without a cost",
       result + R"("is_error":false,"result":"Fixed","usage":{"input_tokens":1000,"output_tokens":100}})", "Fixed",
       RunUsage{1000, 100, 0.0045}},
      {"plain text", "Fixed", "Fixed", std::nullopt},
      {"an error", result + R"("is_error":true,"result":"Credit balance is too low"})",
       "Claude CLI error: Claude CLI returned an error: Credit balance is too low", std::nullopt},
      {"an error and a failed exit", result + R"("is_error":true,"result":"Credit balance is too low"})",
       "Claude CLI error: Claude CLI exited with code 1: Credit balance is too low", std::nullopt, "; exit 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool("claude", "echo '" + c.out + "'" + c.then);
    const std::string id = add_task("t");
    const auto reports = run(request(id));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].summary, c.summary);
    const auto end = ctx_->records.tasks->get_task(id)->handover_log.back();
    ASSERT_EQ(reports[1].usage.has_value(), c.usage.has_value());
    if (!c.usage) {
      EXPECT_EQ(end.input_tokens, std::nullopt);
      EXPECT_EQ(end.cost_usd, std::nullopt);
      continue;
    }
    EXPECT_EQ(reports[1].usage->input_tokens, c.usage->input_tokens);
    EXPECT_EQ(reports[1].usage->output_tokens, c.usage->output_tokens);
    EXPECT_NEAR(reports[1].usage->cost_usd, c.usage->cost_usd, 1e-12);
    EXPECT_EQ(end.input_tokens, c.usage->input_tokens);
    EXPECT_EQ(end.output_tokens, c.usage->output_tokens);
    EXPECT_EQ(end.cost_usd, reports[1].usage->cost_usd);
  }
}

// A harness run's usage is the sum of its model answers, priced by the
// ledger: the provider's answers say what each request used.
TEST_F(Worker, AHarnessRunsUsageIsTheSumOfItsAnswers) {
  testkit::HttpServer fake;
  testkit::ScopedEnv base{"ANTHROPIC_BASE_URL", fake.url()};
  use_only_provider("anthropic", config::Provider::Kind::anthropic, "claude-test", "sk-test-key");
  fake.route("POST", "/v1/messages", [&](const testkit::HttpRequest& r) {
    const bool second = r.body.find("tool_result") != std::string::npos;
    return testkit::HttpResponse::json(
        200, std::string(R"({"id":"m","type":"message","role":"assistant","model":"claude-test","content":[)") +
                 (second ? R"({"type":"text","text":"Looked"}],"stop_reason":"end_turn",)"
                           R"("usage":{"input_tokens":1200,"output_tokens":80}})"
                         : R"({"type":"tool_use","id":"tu1","name":"list_dir","input":{"path":"."}}],)"
                           R"("stop_reason":"tool_use","usage":{"input_tokens":1000,"output_tokens":50}})"));
  });
  const std::string id = add_task("Look around");
  const auto reports = run(request(id));
  ASSERT_GE(reports.size(), 3u);
  const AgentReport& complete = reports[reports.size() - 2];
  ASSERT_EQ(complete.kind, Kind::Complete);
  EXPECT_EQ(complete.summary, "Looked");
  ASSERT_TRUE(complete.usage);
  EXPECT_EQ(complete.usage->input_tokens, 2200u);
  EXPECT_EQ(complete.usage->output_tokens, 130u);
  EXPECT_NEAR(complete.usage->cost_usd, (2200 * 3.0 + 130 * 15.0) / 1e6, 1e-12);
  EXPECT_EQ(ctx_->records.tasks->get_task(id)->handover_log.back().output_tokens, 130u);
}

TEST_F(Worker, CancellingMidRunStopsTheCliGroupAndReportsOnlyStopped) {
  tool("claude", R"(sleep 300 & wait)");
  const std::string id = add_task("slow");
  runtime::CancellationToken cancel;
  const auto reports = run(request(id), cancel, [&] {
    while (!started()) std::this_thread::yield();
    cancel.cancel();
  });
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, Kind::Progress);
  EXPECT_EQ(reports[1].kind, Kind::StateChanged);
  EXPECT_EQ(reports[1].state, AgentRunState::stopped());
  EXPECT_FALSE(process_alive(std::stoi(recorded("pid"))));
  // only the spawn entry: a stopped run leaves no outcome
  EXPECT_EQ(ctx_->records.tasks->get_task(id)->handover_log.size(), 1u);
}

TEST_F(Worker, GeminiGetsTheProvidersKeyInItsEnvironmentOnly) {
  tool("gemini", R"(echo '{"response":"gemini answer"}')");
  use_only_provider("gemini", config::Provider::Kind::gemini, "gemini-2.5-pro", "gk-secret-1");
  testkit::ScopedEnv no_key{"GEMINI_API_KEY", std::nullopt};
  const std::string id = add_task("t");
  const auto reports = run(request(id));
  ASSERT_EQ(reports.size(), 3u) << reports[1].summary;
  EXPECT_EQ(reports[1].summary, "gemini answer");
  const std::string env = "\n" + recorded("env");
  EXPECT_NE(env.find("\nGEMINI_API_KEY=gk-secret-1\n"), std::string::npos);
  EXPECT_NE(env.find("\nGOOGLE_API_KEY=gk-secret-1\n"), std::string::npos);
  EXPECT_EQ(recorded("argv").find("gk-secret-1"), std::string::npos);
  const std::vector<std::string> argv = split0(recorded("argv"));
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[1], "gemini-2.5-pro");
  EXPECT_EQ(ctx_->records.tasks->get_task(id)->handover_log[0].provider_model, "Gemini CLI/gemini-2.5-pro");
}

TEST_F(Worker, CodexRunsInTheWorkFolderAndGetsNoOtherEnginesKey) {
  tool("codex", R"(echo "codex answer")");
  use_only_provider("openai", config::Provider::Kind::openai, "gpt-4.1", "ok-secret-1");
  testkit::ScopedEnv no_key{"OPENAI_API_KEY", std::nullopt};
  const std::string id = add_task("Fix the parser");
  AgentRunRequest r = request(id);
  r.provider = "codex";
  r.system_context = "You are careful.";
  const std::string prompt = build_task_prompt(*ctx_->records.tasks->get_task(id), r);
  const auto reports = run(r);
  ASSERT_EQ(reports.size(), 3u) << reports[1].summary;
  EXPECT_EQ(reports[1].kind, Kind::Complete);
  EXPECT_FALSE(reports[1].failed);
  EXPECT_EQ(reports[1].summary, "codex answer");
  EXPECT_EQ(reports[2].state, AgentRunState::completed());

  EXPECT_EQ(split0(recorded("argv")),
            (std::vector<std::string>{"--model", "gpt-4.1", "--system", "You are careful.", "--prompt", prompt}));
  EXPECT_NE(prompt.find("# Task: Fix the parser\n"), std::string::npos);
  EXPECT_EQ(recorded("cwd"), work_.path().string() + "\n");
  const std::string env = "\n" + recorded("env");
  // the active OpenAI entry's key is for the OpenAI engine, not for this CLI
  EXPECT_EQ(env.find("ok-secret-1"), std::string::npos);
  EXPECT_EQ(recorded("argv").find("ok-secret-1"), std::string::npos);
  EXPECT_EQ(env.find("CLAUDECODE"), std::string::npos);
  const auto task = ctx_->records.tasks->get_task(id);
  ASSERT_EQ(task->handover_log.size(), 2u);
  EXPECT_EQ(task->handover_log[1].result, "codex answer");
  EXPECT_EQ(task->handover_log[1].provider_model, "Codex CLI/gpt-4.1");
}

TEST_F(Worker, AnUnknownTaskGivesThreeReportsAndNoHandover) {
  const auto reports = run(request("nope"));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].message, "Agent a-1 starting on task nope");
  EXPECT_EQ(reports[1].summary, "Task 'nope' not found in store");
  EXPECT_EQ(reports[2].state, AgentRunState::failed("task not found"));
}

TEST_F(Worker, ASupervisedRunEndsItsTaskAndLeavesNoAgent) {
  tool("claude", R"(echo "finished")");
  auto dispatcher = std::make_shared<agent_dispatcher::AgentDispatcher>(rt_.context(), deps_);
  deps_->dispatcher = dispatcher;
  const std::string id = add_task("t");
  handlers::agents::Supervision s{dispatcher, ctx_->records, nullptr};
  auto done = boost::asio::co_spawn(rt_.context(),
                                    handlers::agents::supervise_agent(s, request(id), std::chrono::milliseconds(5)),
                                    boost::asio::use_future);
  done.get();  // ends once the dispatcher no longer knows the agent
  EXPECT_TRUE(dispatcher->agent_ids().empty());
  const auto task = ctx_->records.tasks->get_task(id);
  EXPECT_EQ(task->status, agent::task_tracker::TaskStatus::Completed);
  EXPECT_EQ(task->agent_notes, "finished");
}

// A client told that a run completed lists the runs at once: the run is
// not among them, though its supervisor lets it go only at its next pass
// (here never: nothing drains its reports).
TEST_F(Worker, AnEndedRunIsNoLongerListedWhileItsSupervisorHasYetToLetItGo) {
  const fs::path go = records_.path() / "go";
  tool("claude", "while [ ! -e \"" + go.string() + "\" ]; do sleep 0.05; done\necho finished");
  auto dispatcher = std::make_shared<agent_dispatcher::AgentDispatcher>(rt_.context(), deps_);
  deps_->dispatcher = dispatcher;
  DaemonState state;
  state.agent_dispatcher = dispatcher;
  state.task_store = ctx_->records.tasks;
  const std::string id = add_task("t");
  dispatcher->dispatch_task(request(id));
  auto listed = [&] {
    std::vector<std::string> out;
    const protocol::WsResponse list = handlers::agents::handle_list_agents(state);
    for (const auto& a : list.get_if<protocol::AgentListData>()->agents) out.push_back(a.id + " " + a.status);
    return out;
  };
  EXPECT_EQ(listed(), std::vector<std::string>{"a-1 Running"});
  testkit::write_file(go, "");
  ASSERT_TRUE(until([&] {
    const auto status = dispatcher->get_agent_status("a-1");
    return status && status->ended();
  }));
  EXPECT_EQ(dispatcher->get_agent_status("a-1"), AgentRunState::completed());
  EXPECT_TRUE(listed().empty());
  std::vector<Kind> kinds;
  for (const AgentReport& r : dispatcher->drain_agent_reports("a-1")) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Progress, Kind::Complete, Kind::StateChanged}));
  dispatcher->unregister_agent("a-1");
}

// The run's end is its status before its completion is queued: whoever
// takes the completion finds the run ended. The starting report fills a
// queue of one, so the completion waits for room while the status is read.
TEST_F(Worker, ARunsEndIsItsStatusBeforeItsCompletionIsQueued) {
  tool("claude", R"(echo "finished")");
  const std::string id = add_task("t");
  auto [state_tx, state_rx] = runtime::make_watch(AgentRunState::running());
  auto [tx, rx] = runtime::make_bounded_queue<AgentReport>(1);
  auto end = std::make_shared<agent_dispatcher::EndSlot>();
  auto done = boost::asio::co_spawn(
      rt_.context(),
      run_agent_on_task(request(id), deps_, {}, std::move(state_rx), agent_dispatcher::ReportSender{std::move(tx), end}),
      boost::asio::use_future);
  const bool ended = until([&] {
    std::lock_guard lock(end->mutex);
    return end->state.has_value();
  });
  EXPECT_TRUE(ended) << "the completion waited for room with the run still going";
  std::vector<AgentReport> reports;
  while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready || rx.size() > 0) {
    if (auto r = rx.try_recv()) reports.push_back(std::move(*r.value));
  }
  done.get();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].kind, Kind::Complete);
  EXPECT_EQ(reports[1].summary, "finished");
  EXPECT_EQ(reports[2].state, AgentRunState::completed());
  std::lock_guard lock(end->mutex);
  EXPECT_EQ(end->state, AgentRunState::completed());
}

// The real `claude` tool from npm, offline: ANTHROPIC_BASE_URL points at a
// local stand-in of the Messages API. Skipped where npm cannot install it.
TEST_F(Worker, TheRealClaudeCliCompletesASupervisedRun) {
  auto cli = testkit::npm_tool("@anthropic-ai/claude-code", "2.1.349", "claude");
  if (!cli.bin) GTEST_SKIP() << "the real Claude CLI is not available here: " << cli.why_not;
  fs::create_symlink(*cli.bin, bin_.path() / "claude");
  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                   [](const testkit::HttpRequest& r, testkit::HttpStream& out) {
                     testkit::answer_anthropic_text(r, out, "Parser fixed by the fake");
                   });
  testkit::ScopedEnv base{"ANTHROPIC_BASE_URL", api.url()};
  testkit::ScopedEnv key{"ANTHROPIC_API_KEY", "sk-ant-test-key"};
  testkit::ScopedEnv quiet{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};

  auto dispatcher = std::make_shared<agent_dispatcher::AgentDispatcher>(rt_.context(), deps_);
  deps_->dispatcher = dispatcher;
  const std::string id = add_task("Fix the parser");
  handlers::agents::Supervision s{dispatcher, ctx_->records, nullptr};
  boost::asio::co_spawn(rt_.context(), handlers::agents::supervise_agent(s, request(id), std::chrono::milliseconds(5)),
                        boost::asio::use_future)
      .get();
  EXPECT_TRUE(dispatcher->agent_ids().empty());
  const auto task = ctx_->records.tasks->get_task(id);
  EXPECT_EQ(task->status, agent::task_tracker::TaskStatus::Completed) << task->agent_notes.value_or("");
  EXPECT_EQ(task->agent_notes, "Parser fixed by the fake");
  ASSERT_EQ(task->handover_log.size(), 2u);
  EXPECT_EQ(task->handover_log[1].handover_type, agent::task_tracker::HandoverType::Complete);
  EXPECT_EQ(task->handover_log[1].result, "Parser fixed by the fake");
  // the tool's json result gave the run's usage and what the tool priced it at
  EXPECT_GT(task->handover_log[1].input_tokens.value_or(0) + task->handover_log[1].output_tokens.value_or(0), 0u);
  EXPECT_GT(task->handover_log[1].cost_usd.value_or(0), 0.0);
  // the worker's prompt reached the model
  bool prompted = false;
  for (const auto& r : api.requests())
    prompted = prompted || r.body.find("# Task: Fix the parser") != std::string::npos;
  EXPECT_TRUE(prompted);
}

TEST_F(Worker, AHarnessRunSpawnsASubAgentThroughItsTool) {
  testkit::HttpServer fake;
  testkit::ScopedEnv base{"ANTHROPIC_BASE_URL", fake.url()};
  use_only_provider("anthropic", config::Provider::Kind::anthropic, "claude-test", "sk-test-key");
  ctx_->supervisor_period = std::chrono::milliseconds(5);
  const std::string sub = add_task("Sub work");
  const std::string parent = add_task("Parent work");
  auto text = [](const std::string& t) {
    return testkit::HttpResponse::json(
        200, R"({"id":"m","type":"message","role":"assistant","model":"claude-test","content":[{"type":"text","text":")" +
                 t + R"("}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})");
  };
  fake.route("POST", "/v1/messages", [&](const testkit::HttpRequest& r) {
    if (r.body.find("tool_result") != std::string::npos) return text("parent done");
    if (r.body.find("Sub work") != std::string::npos) return text("sub done");
    return testkit::HttpResponse::json(
        200, R"({"id":"m","type":"message","role":"assistant","model":"claude-test","content":[)"
             R"({"type":"tool_use","id":"tu1","name":"spawn_agent","input":{"task_id":")" +
                 sub + R"("}}],"stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":1}})");
  });
  auto dispatcher = std::make_shared<agent_dispatcher::AgentDispatcher>(rt_.context(), deps_);
  deps_->dispatcher = dispatcher;
  handlers::agents::Supervision s{dispatcher, ctx_->records, nullptr};
  boost::asio::co_spawn(rt_.context(),
                        handlers::agents::supervise_agent(s, request(parent), std::chrono::milliseconds(5)),
                        boost::asio::use_future)
      .get();
  EXPECT_EQ(ctx_->records.tasks->get_task(parent)->agent_notes, "parent done");
  auto sub_done = [&] {
    return ctx_->records.tasks->get_task(sub)->status == agent::task_tracker::TaskStatus::Completed &&
           dispatcher->agent_ids().empty();
  };
  while (!sub_done()) std::this_thread::yield();
  const auto t = ctx_->records.tasks->get_task(sub);
  EXPECT_EQ(t->agent_notes, "sub done");
  ASSERT_TRUE(t->assigned_agent_id);
  EXPECT_EQ(t->assigned_agent_id->rfind("agent-", 0), 0u);
  const auto audit = ctx_->records.tasks->list_audit_entries(sub);
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0].action, "agent_spawned");
  EXPECT_EQ(audit[0].actor, "SubAgent");
  EXPECT_EQ(audit[0].new_value, t->assigned_agent_id);
  // the key went in a header, never in a path or a body
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.header("x-api-key"), "sk-test-key");
    EXPECT_EQ(r.body.find("sk-test-key"), std::string::npos);
  }
}

// The stand-in Messages API of a run that makes one tool call, then ends;
// what the tool answered is kept.
struct OneCallApi {
  OneCallApi(std::string name, std::string input) {
    server.route("POST", "/v1/messages", [this, name, input](const testkit::HttpRequest& r) {
      const auto body = json::parse(r.body);
      const std::string result = body ? testkit::last_tool_result(*body) : std::string();
      if (!result.empty()) {
        std::lock_guard lock(mutex);
        results.push_back(result);
        return testkit::anthropic_text("done");
      }
      return testkit::anthropic_message(testkit::anthropic_tool_use("tu1", name, input), "tool_use");
    });
  }
  std::vector<std::string> told() {
    std::lock_guard lock(mutex);
    return results;
  }
  testkit::HttpServer server;
  std::mutex mutex;
  std::vector<std::string> results;
};

TEST_F(Worker, ARunsToolsHoldTheLimitsOfWhoStartedItTheTasksListAndTheAccounts) {
  use_only_provider("anthropic", config::Provider::Kind::anthropic, "claude-test", "sk-test-key");
  const std::string marker = (work_.path() / "MARKER").string();
  const std::string input = R"({"command":"id > )" + marker + R"("})";
  namespace orch = agent::chat_orchestrator;
  struct Row {
    const char* road;
    const char* tool;
    orch::ToolLimits asked;                 // the request's, from the run that started it
    std::vector<std::string> task_allowed;  // the task's allowed_tools
    bool kid_account;
    const char* told;  // the refusal; none: the command runs
  };
  const Row rows[] = {
      {"no limits: the command runs", "execute_command", {}, {}, false, nullptr},
      {"the starting run's limits",
       "execute_command",
       orch::kid_account_limits(),
       {},
       false,
       "BLOCKED: The tool 'execute_command' is not available on this account."},
      {"the account's limits, whoever started the run",
       "bash",
       {},
       {},
       true,
       "BLOCKED: The tool 'bash' is not available on this account."},
      {"the task's allow-list, for a call of a tool never offered",
       "bash",
       {},
       {"read_file"},
       false,
       "DENIED: Tool 'bash' is not in the allowed tools list"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.road);
    fs::remove(marker);
    OneCallApi api(row.tool, input);
    testkit::ScopedEnv base{"ANTHROPIC_BASE_URL", api.server.url()};
    ctx_->account_limits = [kid = row.kid_account] { return kid ? orch::kid_account_limits() : orch::ToolLimits{}; };
    AgentRunRequest r = request(add_task("Look around"));
    r.limits = row.asked;
    r.allowed_tools = row.task_allowed;
    const auto reports = run(r);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[reports.size() - 2].summary, "done");
    const std::vector<std::string> told = api.told();
    ASSERT_EQ(told.size(), 1u);
    if (!row.told) {
      EXPECT_TRUE(fs::exists(marker));
      continue;
    }
    EXPECT_NE(told[0].find(row.told), std::string::npos) << told[0];
    EXPECT_FALSE(fs::exists(marker));
  }
}

// A task made by a run under limits keeps them: the run started for it
// later (as a swarm or the board starts one, asking no limits of its own)
// holds them, and the command its model asks for is refused.
TEST_F(Worker, ARunForATaskThatALimitedRunMadeHoldsThatRunsLimits) {
  namespace orch = agent::chat_orchestrator;
  use_only_provider("anthropic", config::Provider::Kind::anthropic, "claude-test", "sk-test-key");
  const std::string marker = (work_.path() / "MARKER").string();
  {
    OneCallApi api("task_create", R"({"title":"Sub work","description":"More of it"})");
    testkit::ScopedEnv base{"ANTHROPIC_BASE_URL", api.server.url()};
    AgentRunRequest maker = request(add_task("Plan the work"));
    maker.limits = orch::ToolLimits{{}, std::nullopt, {"bash"}};
    run(maker);
    ASSERT_EQ(api.told().size(), 1u);
  }
  std::string made;
  for (const auto& t : ctx_->records.tasks->list_tasks())
    if (t.title == "Sub work") made = t.id;
  ASSERT_FALSE(made.empty());
  OneCallApi api("execute_command", R"({"command":"id > )" + marker + R"("})");
  testkit::ScopedEnv base{"ANTHROPIC_BASE_URL", api.server.url()};
  run(request(made));
  const std::vector<std::string> told = api.told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("DENIED: Tool 'execute_command' is denied for this run"), std::string::npos) << told[0];
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Worker, EnginesThatRunTheirOwnToolsAreToldTheLimitsOrDoNotRun) {
  namespace orch = agent::chat_orchestrator;
  tool("claude", R"(echo "all done")");
  AgentRunRequest r = request(add_task("Fix the bug"));
  r.limits = orch::kid_account_limits();
  run(r);
  const std::vector<std::string> argv = split0(recorded("argv"));
  auto after = [&](const std::string& flag) {
    const auto at = std::find(argv.begin(), argv.end(), flag);
    return at == argv.end() || at + 1 == argv.end() ? std::string("(none)") : *(at + 1);
  };
  EXPECT_EQ(after("--allowedTools").find("Bash"), std::string::npos) << after("--allowedTools");
  EXPECT_EQ(after("--allowedTools").find("Task"), std::string::npos) << after("--allowedTools");
  for (const char* name : {"Bash", "Write", "Edit", "Task", "WebFetch"})
    EXPECT_NE(after("--disallowedTools").find(name), std::string::npos) << name << " in " << after("--disallowedTools");

  // Gemini's CLI runs its own tools with no such list: the run ends before it starts
  tool("gemini", R"(echo '{"response":"gemini answer"}')");
  use_only_provider("gemini", config::Provider::Kind::gemini, "gemini-2.5-pro", "gk");
  fs::remove_all(records_.path() / "run");
  const auto reports = run(r);
  EXPECT_FALSE(started());
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2].summary, "Gemini CLI runs its own tools and cannot hold this account's limits.");
  EXPECT_TRUE(reports[reports.size() - 2].failed);
}

TEST_F(Worker, ASubAgentHoldsItsParentsLimits) {
  testkit::HttpServer fake;
  testkit::ScopedEnv base{"ANTHROPIC_BASE_URL", fake.url()};
  use_only_provider("anthropic", config::Provider::Kind::anthropic, "claude-test", "sk-test-key");
  ctx_->supervisor_period = std::chrono::milliseconds(5);
  const std::string marker = (work_.path() / "MARKER").string();
  const std::string sub = add_task("Sub work");
  const std::string parent = add_task("Parent work");
  std::mutex mutex;
  std::string sub_told;
  // the parent hands the sub task to an agent; the sub-agent runs a command
  fake.route("POST", "/v1/messages", [&](const testkit::HttpRequest& r) {
    const auto body = json::parse(r.body);
    const std::string result = body ? testkit::last_tool_result(*body) : std::string();
    const bool is_sub = r.body.find("Sub work") != std::string::npos;
    if (!result.empty()) {
      if (is_sub) {
        std::lock_guard lock(mutex);
        sub_told = result;
      }
      return testkit::anthropic_text(is_sub ? "sub done" : "parent done");
    }
    if (is_sub)
      return testkit::anthropic_message(
          testkit::anthropic_tool_use("tu2", "execute_command", R"({"command":"id > )" + marker + R"("})"), "tool_use");
    return testkit::anthropic_message(
        testkit::anthropic_tool_use("tu1", "spawn_agent", R"({"task_id":")" + sub + R"("})"), "tool_use");
  });
  auto dispatcher = std::make_shared<agent_dispatcher::AgentDispatcher>(rt_.context(), deps_);
  deps_->dispatcher = dispatcher;
  handlers::agents::Supervision s{dispatcher, ctx_->records, nullptr};
  AgentRunRequest r = request(parent);
  r.limits.denied = {"bash"};
  boost::asio::co_spawn(rt_.context(), handlers::agents::supervise_agent(s, r, std::chrono::milliseconds(5)),
                        boost::asio::use_future)
      .get();
  ASSERT_TRUE(until([&] {
    return ctx_->records.tasks->get_task(sub)->status == agent::task_tracker::TaskStatus::Completed &&
           dispatcher->agent_ids().empty();
  }));
  EXPECT_EQ(ctx_->records.tasks->get_task(sub)->agent_notes, "sub done");
  std::lock_guard lock(mutex);
  EXPECT_NE(sub_told.find("DENIED: Tool 'execute_command' is denied for this run"), std::string::npos) << sub_told;
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Resolution, Table) {
  using config::Provider;
  struct Case {
    const char* name;
    config::ProviderConfig providers;
    std::optional<std::string> request_model;
    std::optional<std::string> request_provider;
    std::optional<std::string> session_override;
    std::optional<std::string> task_override;
    ExecutorType type;
    std::optional<std::string> model;
    std::string label;
  };
  const Case cases[] = {
      {"no active entry", {}, {}, {}, {}, {}, ExecutorType::ClaudeCli, std::nullopt, "Claude CLI"},
      {"claude-max",
       only_provider("cm", Provider::Kind::claude_max, ""),
       {},
       {},
       {},
       {},
       ExecutorType::ClaudeCli,
       "claude-sonnet-4-20250514",
       "Claude CLI/claude-sonnet-4-20250514"},
      {"the request's model",
       only_provider("o", Provider::Kind::openai, "gpt-4o"),
       "gpt-5",
       {},
       "s",
       "t",
       ExecutorType::OpenAi,
       "gpt-5",
       "OpenAI API/gpt-5"},
      {"an empty request model does not override",
       only_provider("o", Provider::Kind::openai, "gpt-4o"),
       "",
       {},
       "s",
       "t",
       ExecutorType::OpenAi,
       "s",
       "OpenAI API/s"},
      {"the task's override",
       only_provider("o", Provider::Kind::openai, "gpt-4o"),
       {},
       {},
       "",
       "t",
       ExecutorType::OpenAi,
       "t",
       "OpenAI API/t"},
      {"the active provider's model",
       only_provider("a", Provider::Kind::anthropic, "claude-x"),
       {},
       {},
       {},
       {},
       ExecutorType::AnthropicApi,
       "claude-x",
       "Anthropic API/claude-x"},
      {"a provider name replaces the engine",
       only_provider("o", Provider::Kind::openai, "gpt-4o"),
       {},
       "groq",
       {},
       {},
       ExecutorType::Groq,
       "gpt-4o",
       "Groq/gpt-4o"},
      {"an unknown provider name is ignored",
       only_provider("g", Provider::Kind::gemini, "gm"),
       {},
       "nobody",
       {},
       {},
       ExecutorType::Gemini,
       "gm",
       "Gemini CLI/gm"},
      {"an entry without a model leaves the engine its own",
       only_provider("o", Provider::Kind::openai, ""),
       {},
       {},
       {},
       {},
       ExecutorType::OpenAi,
       std::nullopt,
       "OpenAI API"},
      {"an entry whose name, not key, is the active one is not active",
       named_not_keyed(),
       {},
       {},
       {},
       {},
       ExecutorType::ClaudeCli,
       std::nullopt,
       "Claude CLI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRunRequest r;
    r.model = c.request_model;
    r.provider = c.request_provider;
    agent::task_tracker::Task t = persistence::task_store::new_task();
    t.model_override = c.task_override;
    const Resolution got = resolve_model(r, t, c.providers, c.session_override);
    EXPECT_EQ(got.type, c.type);
    EXPECT_EQ(got.model, c.model);
    EXPECT_EQ(provider_label(got), c.label);
  }
}

// An agent a chat hands work to runs on the provider that chat chose, with
// that provider's key; a choice the file no longer holds is the active one.
TEST(Resolution, TheSessionsChosenProviderStandsInForTheActiveOne) {
  config::ProviderConfig c;
  c.active_provider = "cli";
  config::Provider cli;
  cli.kind = config::Provider::Kind::claude_max;
  c.providers["cli"] = cli;
  config::Provider mine;
  mine.kind = config::Provider::Kind::anthropic;
  mine.model = "claude-sonnet-4-5";
  mine.api_key = "sk-mine";
  c.providers["mine"] = mine;
  const AgentRunRequest r;
  const agent::task_tracker::Task t = persistence::task_store::new_task();
  const Resolution chosen = resolve_model(r, t, c, std::string("claude-sonnet-4-6"), std::string("mine"));
  EXPECT_EQ(chosen.type, ExecutorType::AnthropicApi);
  EXPECT_EQ(chosen.model, std::optional<std::string>("claude-sonnet-4-6"));
  EXPECT_EQ(provider_api_key_env(c, chosen.type, chosen.provider_id),
            (std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", "sk-mine"}}));
  EXPECT_EQ(resolve_model(r, t, c, std::nullopt, std::string("mine")).model,
            std::optional<std::string>("claude-sonnet-4-5"));
  const Resolution gone = resolve_model(r, t, c, std::nullopt, std::string("gone"));
  EXPECT_EQ(gone.type, ExecutorType::ClaudeCli);
  EXPECT_EQ(gone.provider_id, std::nullopt);
}

TEST(Resolution, KeysOnlyForTheActiveProvidersOwnEngine) {
  config::ProviderConfig c;
  c.active_provider = "g";
  config::Provider p;
  p.kind = config::Provider::Kind::gemini;
  p.api_key = "gk";
  c.providers["g"] = p;
  EXPECT_EQ(provider_api_key_env(c, ExecutorType::Gemini),
            (std::map<std::string, std::string>{{"GEMINI_API_KEY", "gk"}, {"GOOGLE_API_KEY", "gk"}}));
  EXPECT_TRUE(provider_api_key_env(c, ExecutorType::Groq).empty());
  c.providers["g"].api_key.clear();
  EXPECT_TRUE(provider_api_key_env(c, ExecutorType::Gemini).empty());
  c.providers["g"].kind = config::Provider::Kind::openai;
  c.providers["g"].api_key = "ok";
  EXPECT_TRUE(provider_api_key_env(c, ExecutorType::Groq).empty());
  EXPECT_EQ(provider_api_key_env(c, ExecutorType::OpenAi),
            (std::map<std::string, std::string>{{"OPENAI_API_KEY", "ok"}}));
  // a key goes only to the engine of its own provider: the Codex CLI signs in by itself
  EXPECT_TRUE(provider_api_key_env(c, ExecutorType::Codex).empty());
  // the key comes from the entry the run's engine came from
  EXPECT_TRUE(provider_api_key_env(named_not_keyed(), ExecutorType::OpenAi).empty());
}

TEST(Prompt, SectionsAndTheClosingText) {
  AgentRunRequest r;
  agent::task_tracker::Task t = persistence::task_store::new_task();
  t.title = "T";
  const std::string closing =
      "\nComplete the task using tools as needed. Prefer `task_complete` or `task_update` to record outcomes. "
      "Summarize concrete changes when done.";
  EXPECT_EQ(closing.size(), 139u);
  EXPECT_EQ(build_task_prompt(t, r), "# Task: T\n\n" + closing);
  t.description = "D";
  t.task_prompt = "I";
  t.agent_prompt = "S";
  r.focus_files = {"a.cpp", "b.h"};
  EXPECT_EQ(build_task_prompt(t, r),
            "# Task: T\n\n## Description\nD\n\n## Task instructions\nI\n\n## Agent system "
            "context\nS\n\n## Focus files\n- a.cpp\n- b.h\n" +
                closing);
  EXPECT_EQ(build_context_snapshot(t, r.focus_files), "Task: T\nDescription: D\nFiles: a.cpp, b.h");
  t.handover_log.resize(2);
  t.handover_log[0].attempt_number = 1;
  t.handover_log[1].attempt_number = 4;
  EXPECT_EQ(next_attempt(t), 5u);
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

TEST(Progress, LoopEventsAsReports) {
  namespace p = agent::harness::progress;
  auto iter = progress_report("t", p::IterationStarted{3, 1});
  EXPECT_EQ(iter->message, "Iteration 3/1");
  EXPECT_EQ(iter->percent_complete, 300.0f);
  EXPECT_EQ(progress_report("t", p::IterationStarted{5, 25})->percent_complete, 20.0f);
  EXPECT_EQ(progress_report("t", p::AssistantText{"", 1}), std::nullopt);
  EXPECT_EQ(progress_report("t", p::AssistantText{std::string(500, 'x'), 1})->message,
            std::string(400, 'x') + " \u2026");
  // the answer's Markdown is the report's; its progress is a plain line
  EXPECT_EQ(progress_report("t", p::AssistantText{"## Report\n\n**All** pass.", 1})->message, "Report \u2026");
  // a progress a person reads names the tool, not the call's id
  p::ToolCallStarted started;
  started.tool_name = "read_file";
  started.tool_call_id = "toolu_01";
  EXPECT_EQ(progress_report("t", started)->message, "Using read_file");
  p::ToolCallCompleted done;
  done.tool_name = "bash";
  done.result_preview = std::string(300, 'r');
  done.success = false;
  EXPECT_EQ(progress_report("t", done)->message, "Tool done: bash \u2014 failed \u2014 " + std::string(200, 'r'));
  EXPECT_EQ(progress_report("t", p::ErrorOccurred{"boom", 1, false})->message, "Error: boom");
  EXPECT_EQ(progress_report("t", p::LoopFinished{}), std::nullopt);
}

}  // namespace
}  // namespace corvanta::daemon::agent_worker
