// The agent requests over the real daemon and a real WebSocket client, with
// a stand-in `claude` first on the daemon's PATH: SpawnAgent starts the run
// it announces, its reports reach the client as events and end the task,
// and the agent is gone afterwards; unknown tasks and agents answer 404.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "corvanta/json/value.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/agent_worker.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using protocol::WsResponse;

// A daemon whose PATH finds a stand-in `claude` in bin, running script, and
// whose registry holds the project p-1 at project (with more home files).
std::unique_ptr<testkit::Daemon> daemon_with_claude(const testkit::TempDir& bin, const testkit::TempDir& project,
                                                    const std::string& script, testkit::Daemon::HomeFiles home = {}) {
  const fs::path claude = bin.path() / "claude";
  testkit::write_file(claude, script);
  fs::permissions(claude, fs::perms::owner_all);
  home[".corvanta/project_registry.json"] =
      R"({"version":"1.0.0","projects":{"p-1":{"id":"p-1","name":"proj","path":")" + project.path().string() +
      R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-02T00:00:00Z"}}})";
  testkit::Daemon::Options options;
  options.env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
  return testkit::Daemon::with_home_files(home, options);
}

// A task of this title on p-1 and a coder spawned on it, asked through
// `call`: the task's id and the spawn's answer, whose kind the test checks
// (the creation's answer when no task was made).
template <class Call>
std::pair<std::string, WsResponse> task_with_coder(Call&& call, const std::string& title) {
  const WsResponse created = call("CreateTask", R"({"project_id":"p-1","title":")" + title + R"("})");
  const auto* made = created.get_if<protocol::TaskIdData>();
  if (made == nullptr) return {"", created};
  return {made->task_id, call("SpawnAgent", R"({"task_id":")" + made->task_id + R"(","agent_type":"coder"})")};
}

class AgentsOverTheDaemon : public ::testing::Test {
 protected:
  AgentsOverTheDaemon() {
    d_ = daemon_with_claude(bin_, project_,
                            "#!/bin/bash\npwd > \"" + (bin_.path() / "cwd").string() +
                                "\"\ncat > /dev/null\necho \"done by the stand-in\"\n");
    ws_ = d_->authenticated();
    EXPECT_EQ(call("Subscribe", R"({"channels":[{"channel":"System"}]})").kind, ResponseKind::Ok);
  }

  WsResponse call(const std::string& kind, const std::string& data = "") {
    auto m = d_->request(*ws_, std::to_string(++next_id_), kind, data);
    return std::get<WsResponse>(m.payload);
  }
  static void expect_error(const WsResponse& r, std::uint32_t code, const std::string& message) {
    ASSERT_EQ(r.kind, ResponseKind::Error);
    EXPECT_EQ(r.get_if<protocol::ErrorData>()->code, code);
    EXPECT_EQ(r.get_if<protocol::ErrorData>()->message, message);
  }

  testkit::TempDir bin_{"corvanta-agents-bin"};
  testkit::TempDir project_{"corvanta-agents-project"};
  std::unique_ptr<testkit::Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  int next_id_ = 0;
};

TEST_F(AgentsOverTheDaemon, SpawnAgentRunsTheTaskToItsEnd) {
  const auto [task_id, spawned] =
      task_with_coder([this](const std::string& k, const std::string& d) { return call(k, d); }, "Write the notes");
  ASSERT_EQ(spawned.kind, ResponseKind::AgentSpawned);
  const auto* s = spawned.get_if<protocol::AgentSpawnedResponseData>();
  EXPECT_EQ(s->agent_type, "coder");
  EXPECT_EQ(s->agent_id.rfind("agent-", 0), 0u);

  std::vector<protocol::EventKind> seen;
  std::string summary;
  while (auto m = d_->next_event(*ws_)) {
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (e.kind == protocol::EventKind::AgentReportProgress) {
      EXPECT_EQ(e.get_if<protocol::AgentReportProgressData>()->agent_id, s->agent_id);
      seen.push_back(e.kind);
    }
    if (e.kind == protocol::EventKind::AgentReportComplete) {
      summary = e.get_if<protocol::AgentReportCompleteData>()->summary;
      seen.push_back(e.kind);
      break;
    }
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], protocol::EventKind::AgentReportProgress);
  EXPECT_EQ(summary, "done by the stand-in");
  EXPECT_EQ(testkit::read_file(bin_.path() / "cwd"), project_.path().string() + "\n");

  const WsResponse task = call("GetTask", R"({"task_id":")" + task_id + R"("})");
  ASSERT_EQ(task.kind, ResponseKind::Task);
  EXPECT_EQ(task.get_if<protocol::TaskData>()->task.status, "completed");

  // the supervisor ends the agent once it reported its end
  WsResponse status;
  do {
    status = call("GetAgentStatus", R"({"agent_id":")" + s->agent_id + R"("})");
  } while (status.kind != ResponseKind::Error);
  expect_error(status, 404, "Agent " + s->agent_id + " not found");
  expect_error(call("StopAgent", R"({"agent_id":")" + s->agent_id + R"("})"), 404,
               "Agent " + s->agent_id + " not found");
}

// A run is listed with its task while the dispatcher holds it, and is gone
// once stopped. The stand-in waits for a file so the run is still going.
TEST(AgentsOverTheDaemonRuns, ListAgentsShowsTheRunningRunsWithTheirTasks) {
  testkit::TempDir bin("corvanta-agents-bin"), project("corvanta-agents-project");
  const fs::path go = bin.path() / "go";
  auto d = daemon_with_claude(
      bin, project,
      "#!/bin/bash\ncat > /dev/null\nwhile [ ! -e \"" + go.string() + "\" ]; do sleep 0.05; done\necho done\n");
  auto ws = d->authenticated();
  int id = 0;
  auto call = [&](const std::string& kind, const std::string& data) {
    return std::get<WsResponse>(d->request(*ws, std::to_string(++id), kind, data).payload);
  };
  const auto [task_id, spawned] = task_with_coder(call, "Wait for it");
  ASSERT_EQ(spawned.kind, ResponseKind::AgentSpawned);
  const std::string agent_id = spawned.get_if<protocol::AgentSpawnedResponseData>()->agent_id;

  auto runs = [&] {
    std::vector<std::string> out;
    const WsResponse list = call("ListAgents", "");
    EXPECT_EQ(list.kind, ResponseKind::AgentList);
    if (list.kind != ResponseKind::AgentList) return out;
    for (const auto& a : list.get_if<protocol::AgentListData>()->agents)
      out.push_back(a.id + " " + a.agent_type + " " + a.status + " " + a.task_id.value_or("-"));
    return out;
  };
  EXPECT_EQ(runs(), std::vector<std::string>{agent_id + " coder Running " + task_id});
  auto ended = [&] {
    const WsResponse list = call("ListAgentRuns", R"({"project_id":"p-1"})");
    EXPECT_EQ(list.kind, ResponseKind::AgentRunList);
    return list.kind == ResponseKind::AgentRunList ? list.get_if<protocol::AgentRunListData>()->runs
                                                   : std::vector<protocol::AgentRunInfo>{};
  };
  // the run has started (its hand-over entry is written) and has not ended
  while (
      call("GetHandoverLog", R"({"task_id":")" + task_id + R"("})").get_if<protocol::HandoverLogData>()->entries.empty())
    ;
  EXPECT_TRUE(ended().empty());
  EXPECT_EQ(call("StopAgent", R"({"agent_id":")" + agent_id + R"("})").kind, ResponseKind::Ok);
  EXPECT_TRUE(runs().empty());
  // a run stopped before its end is kept as stopped, with no report
  const auto kept = ended();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].agent_id, agent_id);
  EXPECT_EQ(kept[0].outcome, "stopped");
  EXPECT_EQ(kept[0].report, std::nullopt);
  EXPECT_TRUE(kept[0].started_at.has_value());
  EXPECT_EQ(kept[0].ended_at, std::nullopt);
  testkit::write_file(go, "");
}

// The runs that ended are the daemon's to keep, with their reports: listed
// for the project of their task, whoever watched them run.
TEST_F(AgentsOverTheDaemon, ListAgentRunsKeepsTheEndedRunsWithTheirReports) {
  const auto [task_id, spawned] =
      task_with_coder([this](const std::string& k, const std::string& d) { return call(k, d); }, "Write the notes");
  ASSERT_EQ(spawned.kind, ResponseKind::AgentSpawned);
  const std::string agent_id = spawned.get_if<protocol::AgentSpawnedResponseData>()->agent_id;
  while (auto m = d_->next_event(*ws_))
    if (std::get<protocol::WsEvent>(m->payload).kind == protocol::EventKind::AgentReportComplete) break;

  const WsResponse list = call("ListAgentRuns", R"({"project_id":"p-1"})");
  ASSERT_EQ(list.kind, ResponseKind::AgentRunList);
  const auto& runs = list.get_if<protocol::AgentRunListData>()->runs;
  ASSERT_EQ(runs.size(), 1u);
  const protocol::AgentRunInfo& r = runs[0];
  EXPECT_EQ(r.agent_id, agent_id);
  EXPECT_EQ(r.agent_type, "coder");
  EXPECT_EQ(r.task_id, task_id);
  EXPECT_EQ(r.task_title, "Write the notes");
  EXPECT_EQ(r.outcome, "completed");
  EXPECT_EQ(r.report, "done by the stand-in");
  EXPECT_TRUE(r.model.has_value());
  ASSERT_TRUE(r.started_at && r.ended_at);
  EXPECT_LE(*r.started_at, *r.ended_at);
  EXPECT_TRUE(r.duration_ms.has_value());
  // the stand-in reports no usage: none, not a cost of 0
  EXPECT_EQ(r.cost_usd, std::nullopt);
  EXPECT_EQ(r.tokens, std::nullopt);

  // every project's runs without one, none of another project's
  const WsResponse all = call("ListAgentRuns", "{}");
  ASSERT_EQ(all.kind, ResponseKind::AgentRunList);
  EXPECT_EQ(all.get_if<protocol::AgentRunListData>()->runs, runs);
  const WsResponse other = call("ListAgentRuns", R"({"project_id":"p-2"})");
  ASSERT_EQ(other.kind, ResponseKind::AgentRunList);
  EXPECT_TRUE(other.get_if<protocol::AgentRunListData>()->runs.empty());
}

// A stand-in that answers as the CLI's json output does: one result object
// with the run's usage and its total cost. The run's end, its listing and,
// after a crash and a new start, the listing again carry those figures; the
// cost ledger, which keeps the chat turns' calls, takes no entry from a run.
TEST(AgentsOverTheDaemonUsage, ARunsTokensAndCostAreKeptWithTheRun) {
  testkit::TempDir bin("corvanta-agents-bin"), project("corvanta-agents-project");
  auto d = daemon_with_claude(bin, project, R"SH(#!/bin/bash
cat > /dev/null
echo '{"type":"result","subtype":"success","is_error":false,"duration_ms":900,"num_turns":3,"result":"Counted the cost","session_id":"cli-1","total_cost_usd":0.0123,"usage":{"input_tokens":4000,"cache_read_input_tokens":50,"output_tokens":210}}'
)SH");
  auto ws = d->authenticated();
  int id = 0;
  auto call = [&](const std::string& kind, const std::string& data) {
    return std::get<WsResponse>(d->request(*ws, std::to_string(++id), kind, data).payload);
  };
  ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"System"}]})").kind, ResponseKind::Ok);
  const auto [task_id, spawned] = task_with_coder(call, "Count the cost");
  ASSERT_EQ(spawned.kind, ResponseKind::AgentSpawned);

  std::optional<protocol::AgentReportCompleteData> end;
  while (auto m = d->next_event(*ws)) {
    if (const auto* c = std::get<protocol::WsEvent>(m->payload).get_if<protocol::AgentReportCompleteData>()) {
      end = *c;
      break;
    }
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(end->summary, "Counted the cost");
  EXPECT_EQ(end->tokens, 4210u);
  EXPECT_EQ(end->cost_usd, 0.0123);

  auto listed = [&] {
    const WsResponse list = call("ListAgentRuns", R"({"project_id":"p-1"})");
    EXPECT_EQ(list.kind, ResponseKind::AgentRunList);
    const auto& runs = list.get_if<protocol::AgentRunListData>()->runs;
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? std::string("none")
                        : runs[0].outcome + " " + std::to_string(runs[0].tokens.value_or(0)) + " " +
                              (runs[0].cost_usd ? fmt::format("{}", *runs[0].cost_usd) : "no cost");
  };
  auto ledger = [&] {
    const WsResponse r = call("GetCostSummary", "{}");
    const auto* summary = r.get_if<protocol::CostSummaryResultData>();
    EXPECT_NE(summary, nullptr);
    if (!summary) return std::string("none");
    const json::Value& s = summary->summary;
    return fmt::format("{} entries, {}/{} tokens, {} by {}", s.find("entry_count")->as_u64(),
                       s.find("total_input_tokens")->as_u64(), s.find("total_output_tokens")->as_u64(),
                       json::to_string(*s.find("total_cost_usd")), json::to_string(*s.find("by_agent_role")));
  };
  EXPECT_EQ(listed(), "completed 4210 0.0123");
  EXPECT_EQ(ledger(), "0 entries, 0/0 tokens, 0.0 by {}");

  d->program().kill();
  d->restart();
  ws = d->authenticated();
  EXPECT_EQ(listed(), "completed 4210 0.0123");
  EXPECT_EQ(ledger(), "0 entries, 0/0 tokens, 0.0 by {}");
}

TEST_F(AgentsOverTheDaemon, UnknownTasksAndAgents) {
  expect_error(call("SpawnAgent", R"({"task_id":"nope","agent_type":"coder"})"), 404, "Task nope not found");
  expect_error(call("GetAgentStatus", R"({"agent_id":"ghost"})"), 404, "Agent ghost not found");
  expect_error(call("StopAgent", R"({"agent_id":"ghost"})"), 404, "Agent ghost not found");
  const WsResponse list = call("ListAgents");
  ASSERT_EQ(list.kind, ResponseKind::AgentList);
  EXPECT_TRUE(list.get_if<protocol::AgentListData>()->agents.empty());
}

// An agent that prints the project's `.env` puts the provider key it holds
// into its report: the client sees the report with the key cut out.
TEST(AgentsOverTheDaemonRedaction, AReportCarriesNoProviderKey) {
  const std::string key = "sk-ant-agent-report-0123456789";
  testkit::TempDir bin("corvanta-agents-bin"), project("corvanta-agents-project");
  testkit::write_file(project.path() / ".env", "ANTHROPIC_API_KEY=" + key + "\n");
  // the key is held for the API provider; the agent runs on the CLI
  const std::string providers = R"({"active_provider":"claude-max","providers":{"anthropic-api":{)"
                                R"("type":"anthropic-api","name":"Anthropic","api_key":")" +
                                key + R"(","model":"claude-sonnet-4-5"}}})";
  auto d = daemon_with_claude(bin, project, "#!/bin/bash\ncat > /dev/null\necho \"read .env: $(cat .env)\"\n",
                              {{".corvanta/providers.json", providers}});
  auto ws = d->authenticated();
  int id = 0;
  auto call = [&](const std::string& kind, const std::string& data) {
    return std::get<WsResponse>(d->request(*ws, std::to_string(++id), kind, data).payload);
  };
  ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"System"}]})").kind, ResponseKind::Ok);
  const auto [task_id, spawned] = task_with_coder(call, "Read the env");
  ASSERT_EQ(spawned.kind, ResponseKind::AgentSpawned);

  std::string summary;
  while (auto m = d->next_event(*ws)) {
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* p = e.get_if<protocol::AgentReportProgressData>()) {
      EXPECT_EQ(p->message.find(key), std::string::npos) << p->message;
    }
    if (const auto* c = e.get_if<protocol::AgentReportCompleteData>()) {
      summary = c->summary;
      break;
    }
  }
  EXPECT_EQ(summary, "read .env: ANTHROPIC_API_KEY=[REDACTED]");
}

}  // namespace
}  // namespace corvanta::daemon
