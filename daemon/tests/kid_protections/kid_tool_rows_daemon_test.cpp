// A kid account's calls of the tools that write files or run commands
// through families of their own (skill_create, skill_improve, the page
// designer's, the bots' canvas command), through the real daemon, a real
// WebSocket client, a real project folder and a local stand-in of the
// Messages API: on the chat road and on the board's agent road each call is
// refused by the tool's row, whichever dispatcher got it, and no file is
// made or changed. (The bots' road: sidekick_bots/sessions_daemon_test.)

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "corvanta/json/parse.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "kid_rows.h"

namespace corvanta::daemon::kid_protections::tool_rows {
namespace {

namespace fs = std::filesystem;
using protocol::EventKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpResponse;

const std::string kProviders =
    R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
    R"("name":"Anthropic API","api_key":"sk-ant-test","model":"claude-sonnet-4-5"}}})";

std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>()) return std::to_string(e->code) + " " + e->message;
  if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
  return std::string(protocol::response_variant_name(r.kind));
}

// A kid account's daemon over one registered project, its model a stand-in
// that makes the calls of kid_rows, `per_answer_` in each answer that opens
// a turn, and ends the turn once it has their results.
class KidToolRows : public ::testing::Test {
 protected:
  void SetUp() override {
    kid_rows::prepare(project_.path());
    doh_.route("GET", "/dns-query", HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"));
    api_.route("POST", "/v1/messages", [this](const HttpRequest& r) {
      const auto body = json::parse(r.body);
      const std::map<std::string, std::string> results =
          body ? kid_rows::tool_results(*body) : std::map<std::string, std::string>{};
      std::lock_guard lock(mutex_);
      told_.insert(results.begin(), results.end());
      const std::vector<kid_rows::Call> calls = kid_rows::calls();
      // the answer of a turn whose calls have their results, or of one with none left
      const bool answered = next_call_ > 0 && results.contains(calls[next_call_ - 1].id);
      if (answered || next_call_ == calls.size()) return testkit::anthropic_text("done");
      std::string content;
      for (std::size_t n = 0; n < per_answer_ && next_call_ < calls.size(); ++n, ++next_call_) {
        const kid_rows::Call& c = calls[next_call_];
        content += (content.empty() ? "" : ",") + testkit::anthropic_tool_use(c.id, c.tool, c.input);
      }
      return testkit::anthropic_message(content, "tool_use");
    });
    d_ = Daemon::with_home_files(
        {{".corvanta/providers.json", kProviders},
         {".corvanta/project_registry.json",
          R"({"version":"1.0.0","projects":{"p1":{"id":"p1","name":"P","path":")" + project_.path().string() +
              R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})"}},
        Daemon::Options{{},
                        {{"ANTHROPIC_BASE_URL", api_.url()},
                         {"CORVANTA_DOH_URL", fmt::format("http://doh.test:{}", doh_.port())},
                         {"CORVANTA_DOH_RESOLVER_ADDRESS", "127.0.0.1"},
                         {"CORVANTA_BACKEND_URL", "http://127.0.0.1:9"},
                         {"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"},
                         {"CORVANTA_GATEWAY_TOKEN", ""}}});
    ws_ = d_->authenticated();
    // nobody is asked: whatever is refused, the account refused it
    ASSERT_EQ(answer(call("SetAutonomyMode", R"({"mode":"FullAuto"})")), "AutonomyModeResult");
    ASSERT_EQ(answer(call("SetAccountProfile", R"({"profile":{"account_type":"kid","displayName":"Ann"}})")),
              "AccountProfileSet");
    const auto created = call("CreateTask", R"({"project_id":"p1","title":"Make my page"})");
    ASSERT_NE(created.get_if<protocol::TaskIdData>(), nullptr) << answer(created);
    task_id_ = created.get_if<protocol::TaskIdData>()->task_id;
  }

  protocol::WsResponse call(const std::string& kind, const std::string& data) {
    return std::get<protocol::WsResponse>(d_->request(*ws_, fmt::format("r{}", ++next_), kind, data).payload);
  }

  // Waits for an event of the kind; false when none comes.
  bool wait_for(EventKind kind) {
    while (auto m = d_->next_event(*ws_))
      if (std::get<protocol::WsEvent>(m->payload).kind == kind) return true;
    return false;
  }

  std::map<std::string, std::string> told() {
    std::lock_guard lock(mutex_);
    return told_;
  }

  testkit::TempDir project_;
  testkit::HttpServer api_;
  testkit::HttpServer doh_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<testkit::WsClient> ws_;
  int next_ = 0;
  std::string task_id_;
  std::mutex mutex_;
  std::map<std::string, std::string> told_;
  std::size_t next_call_ = 0;
  std::size_t per_answer_ = kid_rows::calls().size();
};

// A chat turn with an active task, whose policy lets the orchestrator
// change files itself: the account's limits still hold for every tool.
TEST_F(KidToolRows, OnTheChatRoadEveryCallIsRefusedByItsRow) {
  // a turn ends at its third failed call: two calls a turn, three turns
  {
    std::lock_guard lock(mutex_);
    per_answer_ = 2;
  }
  ASSERT_EQ(answer(call("SetActiveTask", R"({"session_id":"s1","task_id":")" + task_id_ + R"("})")), "ActiveTaskSet");
  call("Subscribe", R"({"channels":[{"channel":"Session","id":"s1"}]})");
  for (int turn = 0; turn < 3; ++turn) {
    ASSERT_EQ(answer(call("SendChatMessage", R"({"session_id":"s1","content":"make my page","role":"user"})")),
              "Ok Message received");
    ASSERT_TRUE(wait_for(EventKind::ChatMessageComplete)) << d_->program().output();
  }
  kid_rows::expect_refused_and_unchanged(told(), project_.path());
}

// An agent the kid starts from the board: its run writes files and runs
// commands by its policy, and the account's limits hold over it.
TEST_F(KidToolRows, OnTheBoardsAgentRoadEveryCallIsRefusedByItsRow) {
  call("Subscribe", R"({"channels":[{"channel":"System"}]})");
  ASSERT_EQ(answer(call("SpawnAgent", R"({"task_id":")" + task_id_ + R"(","agent_type":"coder"})")), "AgentSpawned");
  ASSERT_TRUE(wait_for(EventKind::AgentReportComplete)) << d_->program().output();
  kid_rows::expect_refused_and_unchanged(told(), project_.path());
}

}  // namespace
}  // namespace corvanta::daemon::kid_protections::tool_rows
