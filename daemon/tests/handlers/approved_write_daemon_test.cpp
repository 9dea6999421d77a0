// An approved write_file of a file the user changed while the question
// waited, through the real daemon, a real WebSocket client, a real project
// folder and a local stand-in of the Messages API: the user's bytes stay,
// the model reads that the file changed (as an error), and the call's card
// (its completion, its summary and the stored call) says it failed after
// the approval. A file left as the question showed it is written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/sessions.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"
#include "daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::response;
using protocol::EventKind;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpStream;

std::optional<std::string> read(const fs::path& p) {
  if (!fs::exists(fs::symlink_status(p))) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The model writes notes.txt once, then answers.
void model(const HttpRequest& r, HttpStream& out) {
  if (r.body.find("tool_result") != std::string::npos) {
    testkit::answer_anthropic_text(r, out, "Done.");
    return;
  }
  out.send(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
           R"("content":[{"type":"tool_use","id":"tu-1","name":"write_file",)"
           R"("input":{"file_path":"notes.txt","content":"the model's text\n"}}],)"
           R"("stop_reason":"tool_use","stop_sequence":null,)"
           R"("usage":{"input_tokens":20,"output_tokens":10}})");
  out.close();
}

std::string tool_result_call(const testkit::HttpServer& api) {
  for (const auto& r : api.requests())
    if (r.body.find("tool_result") != std::string::npos) return r.body;
  return "";
}

TEST(ApprovedWriteDaemon, AFileChangedWhileTheQuestionWaitedIsKeptAndTheTurnAndTheCardAreTold) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // notes.txt when the question is asked; none: no file
    std::optional<std::string> saved;   // what the user leaves there before approving; none: removed
    const char* how;                    // what the model reads happened; null: the write is made
  };
  const std::vector<Case> cases = {
      {"the user saved other text", "first\n", "the user's save\n", "changed"},
      {"the user made the file", std::nullopt, "the user's save\n", "was made"},
      {"the user removed the file", "first\n", std::nullopt, "was removed"},
      {"the user saved the same bytes again", "first\n", "first\n", nullptr},
      {"nobody touched it", "first\n", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir project;
    const fs::path notes = project / "notes.txt";
    if (c.before) write(notes, *c.before);
    testkit::HttpServer api;
    api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}}, model);
    auto d = Daemon::with_home_files({{".corvanta/providers.json", testkit::kAnthropicApiProviders}},
                                     Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}}});
    auto ws = d->authenticated();
    ASSERT_EQ(answer(response(d->request(*ws, "p", "CreateProject",
                                         R"({"name":"p","path":")" + project.path().string() + R"("})"))),
              "ProjectCreated");
    ASSERT_EQ(answer(response(d->request(*ws, "mode", "SetAutonomyMode", R"({"mode":"Supervised"})"))),
              "AutonomyModeResult");
    d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"s1"}]})");
    ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                         R"({"session_id":"s1","content":"rewrite the notes","role":"user"})"))),
              "Ok Message received");

    bool asked = false;
    std::optional<std::string> completed_result, summary;
    bool checkpointed = false;
    while (auto m = d->next_event(*ws)) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* a = e.data.get_if<protocol::ApprovalRequiredData>()) {
        asked = true;
        // the user's editor saves while the card waits
        if (c.saved && !c.saved->empty())
          write(notes, *c.saved);
        else if (!c.saved)
          fs::remove(notes);
        EXPECT_EQ(
            answer(response(d->request(*ws, "yes", "ApproveAction", R"({"action_id":")" + a->action_id + R"("})"))),
            "Ok Action " + a->action_id + " approved");
      }
      if (const auto* t = e.data.get_if<protocol::ChatToolCallCompletedData>()) completed_result = t->result;
      if (const auto* t = e.data.get_if<protocol::AgentToolResultData>()) summary = t->result_summary;
      if (e.data.get_if<protocol::CheckpointCreatedData>()) checkpointed = true;
      if (e.kind == EventKind::ChatMessageComplete) break;
    }
    ASSERT_TRUE(asked) << d->program().output();
    ASSERT_TRUE(completed_result) << d->program().output();
    ASSERT_TRUE(summary);
    const std::string told = tool_result_call(api);
    ASSERT_NE(told, "");

    const std::string saved_or_before = c.saved && c.saved->empty() ? *c.before : c.saved.value_or("");
    if (c.how) {
      // the user's bytes, or the user's removal, as they left them
      EXPECT_EQ(read(notes), c.saved ? std::optional<std::string>(saved_or_before) : std::nullopt);
      const std::string words = std::string("notes.txt ") + c.how + " after the user was asked";
      EXPECT_NE(completed_result->find("write_file was not run: " + words), std::string::npos) << *completed_result;
      EXPECT_EQ(summary->rfind("FAILED: write_file was not run", 0), 0u) << *summary;
      EXPECT_NE(told.find(words), std::string::npos) << told;
      EXPECT_NE(told.find("\"is_error\":true"), std::string::npos) << told;
      EXPECT_EQ(told.find("Written to"), std::string::npos) << told;
      // nothing ran: no snapshot of a call that changed nothing
      EXPECT_FALSE(checkpointed);
    } else {
      EXPECT_EQ(read(notes), std::optional<std::string>("the model's text\n"));
      EXPECT_EQ(completed_result->rfind("Written to ", 0), 0u) << *completed_result;
      EXPECT_TRUE(checkpointed);
    }

    // the stored call: approved, and then failed or completed
    const auto history = response(d->request(*ws, "h", "GetChatHistory", R"({"session_id":"s1"})"));
    const auto* chat = protocol::record_of<ResponseKind::ChatHistory>(history);
    ASSERT_NE(chat, nullptr) << answer(history);
    std::vector<std::string> calls;
    for (const auto& msg : chat->messages)
      for (const auto& call : msg.tool_calls.value_or(std::vector<protocol::ToolCallInfo>{}))
        calls.push_back(call.name + " " + call.approval.value_or("-") + " " + call.status);
    EXPECT_EQ(calls, std::vector<std::string>{std::string("write_file approved ") + (c.how ? "failed" : "completed")});
  }
}

}  // namespace
