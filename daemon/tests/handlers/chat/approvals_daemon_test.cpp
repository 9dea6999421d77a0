// Tool calls that wait for the user's approval, through the real daemon, a
// real WebSocket client and a local stand-in of the Messages API: under the
// autonomy mode in force a call asks with ApprovalRequired on the session's
// channel and waits; ApproveAction runs it, DenyAction refuses it (the model
// reads the refusal), and either is answered once. A mode that does not ask
// for the tool runs it at once.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "../daemon_fixture.h"

namespace {

namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::response;
using protocol::EventKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpStream;

const std::string kProviders =
    R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
    R"("name":"Anthropic API","api_key":"sk-ant-test","model":"claude-sonnet-4-5"}}})";

// The model asks for task_create once, then answers with what the tool said.
void model(const HttpRequest& r, HttpStream& out) {
  if (r.body.find("tool_result") != std::string::npos) {
    testkit::answer_anthropic_text(r, out, "Done.");
    return;
  }
  out.send(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
           R"("content":[{"type":"tool_use","id":"tu-1","name":"task_create",)"
           R"("input":{"title":"Write the parser","description":"Tokens first"}}],)"
           R"("stop_reason":"tool_use","stop_sequence":null,)"
           R"("usage":{"input_tokens":20,"output_tokens":10}})");
  out.close();
}

// The body of the model call that carried the tool's result.
std::string tool_result_call(const testkit::HttpServer& api) {
  for (const auto& r : api.requests())
    if (r.body.find("tool_result") != std::string::npos) return r.body;
  return "";
}

// The daemon on the stand-in's address, a client subscribed to session s1,
// and the autonomy mode set.
struct ApprovalRig {
  testkit::HttpServer api;
  std::unique_ptr<Daemon> d;
  std::unique_ptr<testkit::WsClient> ws;
  explicit ApprovalRig(const std::string& mode) {
    api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}}, model);
    d = Daemon::with_home_files({{".corvanta/providers.json", kProviders}},
                                Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}}});
    ws = d->authenticated();
    d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"s1"}]})");
    EXPECT_EQ(answer(response(d->request(*ws, "mode", "SetAutonomyMode", R"({"mode":")" + mode + "\"}"))),
              "AutonomyModeResult");
  }
};

struct Seen {
  std::optional<protocol::ApprovalRequiredData> asked;
  std::optional<protocol::ApprovalResultData> result;
  bool completed = false;
};

// The session's events up to ChatMessageComplete; at ApprovalRequired the
// callback answers.
template <class OnAsk>
Seen follow_turn(Daemon& d, testkit::WsClient& ws, OnAsk on_ask) {
  Seen seen;
  while (auto m = d.next_event(ws)) {
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* a = e.data.get_if<protocol::ApprovalRequiredData>()) {
      seen.asked = *a;
      on_ask(*a);
    }
    if (const auto* r = e.data.get_if<protocol::ApprovalResultData>()) seen.result = *r;
    if (e.kind == EventKind::ChatMessageComplete) {
      seen.completed = true;
      break;
    }
  }
  return seen;
}

TEST(ApprovalsDaemon, ACallThatNeedsApprovalWaitsAndRunsOnlyWhenApproved) {
  struct Case {
    const char* name;
    const char* mode;
    std::optional<bool> approve;  // none: the mode does not ask
    bool tool_ran;
  };
  const std::vector<Case> cases = {
      {"supervised, approved", "Supervised", true, true},
      {"supervised, denied", "Supervised", false, false},
      {"full auto asks nothing", "FullAuto", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalRig setup(c.mode);
    auto& api = setup.api;
    auto& d = setup.d;
    auto& ws = setup.ws;
    ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                          R"({"session_id":"s1","content":"file the parser task","role":"user"})"))),
              "Ok Message received");

    std::string decided;
    const Seen seen = follow_turn(*d, *ws, [&](const protocol::ApprovalRequiredData& asked) {
      // the model has had its first answer and no second call yet: the tool waits
      EXPECT_EQ(tool_result_call(api), "");
      const char* kind = *c.approve ? "ApproveAction" : "DenyAction";
      decided = answer(response(d->request(*ws, "a", kind, R"({"action_id":")" + asked.action_id + R"("})")));
    });
    ASSERT_TRUE(seen.completed) << d->program().output();

    if (!c.approve) {
      EXPECT_FALSE(seen.asked);
      EXPECT_FALSE(seen.result);
    } else {
      ASSERT_TRUE(seen.asked);
      EXPECT_EQ(seen.asked->session_id, "s1");
      EXPECT_EQ(seen.asked->action_type, "task_create");
      EXPECT_NE(seen.asked->details.find("\"title\": \"Write the parser\""), std::string::npos) << seen.asked->details;
      const std::string id = seen.asked->action_id;
      EXPECT_EQ(decided, "Ok Action " + id + (*c.approve ? " approved" : " denied"));
      ASSERT_TRUE(seen.result);
      EXPECT_EQ(seen.result->session_id, "s1");
      EXPECT_EQ(seen.result->action_id, id);
      EXPECT_EQ(seen.result->approved, *c.approve);
      // answered once: the id waits no more
      EXPECT_EQ(answer(response(d->request(*ws, "again", "ApproveAction", R"({"action_id":")" + id + R"("})"))),
                "404 Action " + id + " not found");
    }
    const std::string result = tool_result_call(api);
    ASSERT_NE(result, "") << d->program().output();
    EXPECT_EQ(result.find("The user denied task_create") == std::string::npos, c.tool_ran) << result;
    const auto listed = response(d->request(*ws, "t", "ListTasks", "{}"));
    const auto* tasks = listed.get_if<protocol::TaskListData>();
    ASSERT_TRUE(tasks) << answer(listed);
    bool filed = false;
    for (const auto& task : tasks->tasks) filed = filed || task.title == "Write the parser";
    EXPECT_EQ(filed, c.tool_ran);
  }
}

// Stop while a call waits: the turn ends, and the approval can no longer be given.
TEST(ApprovalsDaemon, AStopWhileACallWaitsEndsTheTurnAndTheWait) {
  ApprovalRig setup("Supervised");
  auto& api = setup.api;
  auto& d = setup.d;
  auto& ws = setup.ws;
  d->request(*ws, "m", "SendChatMessage", R"({"session_id":"s1","content":"file it","role":"user"})");
  const Seen seen = follow_turn(*d, *ws, [&](const protocol::ApprovalRequiredData&) {
    EXPECT_EQ(answer(response(d->request(*ws, "c", "CancelChatMessage", R"({"session_id":"s1"})"))).rfind("Ok", 0), 0u);
  });
  ASSERT_TRUE(seen.completed);
  ASSERT_TRUE(seen.asked);
  EXPECT_EQ(tool_result_call(api), "");
  // the waiting call went with its turn: nobody takes the answer
  const std::string id = seen.asked->action_id;
  EXPECT_EQ(answer(response(d->request(*ws, "late", "ApproveAction", R"({"action_id":")" + id + R"("})"))),
            "404 Action " + id + " not found");
  EXPECT_EQ(tool_result_call(api), "");
}

}  // namespace
