// What the daemon keeps and logs of a turn, through the real daemon, a real
// WebSocket client and a local stand-in of the Messages API: a secret value
// the daemon holds (a provider's key, the local token) is in no file of its
// home and data folder, in no history, export or log line, and reaches no
// watcher whole, however it came back; a user's message is logged by its
// number and length; a core module's info line (a tool call's approval) is
// written under the default filter; and a session whose folder is spelled
// otherwise than its project's asks as its project's autonomy mode says.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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
#include "../daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::response;
using protocol::EventKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpStream;

const std::string kKey = "sk-ant-api03-Kq7vT2mZp9xW4nB8cR1sL6dF3gH5jY0e";

std::string providers_json(const std::string& key) {
  return R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
         R"("name":"Anthropic API","api_key":")" +
         key + R"(","model":"claude-sonnet-4-5"}}})";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The files below `root` whose bytes hold `needle`, but those in `allowed`
// (relative to root).
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle,
                                       const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file(ec)) continue;
    const std::string relative = fs::relative(it->path(), root).string();
    if (std::find(allowed.begin(), allowed.end(), relative) != allowed.end()) continue;
    if (read_file(it->path()).find(needle) != std::string::npos) out.push_back(relative);
  }
  return out;
}

struct Turn {
  bool completed = false;
  std::string chunks;       // every ChatChunk, joined
  std::string event_texts;  // every event as written, joined
  std::optional<protocol::ApprovalRequiredData> asked;
};

// The events of one turn until it completes; at ApprovalRequired `on_ask` answers.
template <class OnAsk>
Turn follow_turn(Daemon& d, testkit::WsClient& ws, OnAsk on_ask) {
  Turn t;
  while (auto m = d.next_event(ws)) {
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (auto text = protocol::write_ws_message(*m)) t.event_texts += *text;
    if (const auto* c = e.data.get_if<protocol::ChatChunkData>()) t.chunks += c->chunk;
    if (const auto* a = e.data.get_if<protocol::ApprovalRequiredData>()) {
      t.asked = *a;
      on_ask(*a);
    }
    if (e.kind == EventKind::ChatMessageComplete) {
      t.completed = true;
      break;
    }
  }
  return t;
}

Turn follow_turn(Daemon& d, testkit::WsClient& ws) {
  return follow_turn(d, ws, [](const protocol::ApprovalRequiredData&) {});
}

std::unique_ptr<testkit::WsClient> watching(Daemon& d, const std::string& session) {
  auto ws = d.authenticated();
  d.request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":")" + session + R"("}]})");
  return ws;
}

// An answer as the client receives it.
std::string wire(const protocol::WsResponse& r) {
  auto text = protocol::write_ws_message(protocol::WsMessage{"w", r, std::nullopt});
  return text ? *text : "";
}

std::string history_text(Daemon& d, testkit::WsClient& ws) {
  return wire(response(d.request(ws, "h", "GetChatHistory", R"({"session_id":"s1"})")));
}

std::string export_text(Daemon& d, testkit::WsClient& ws, const std::string& format) {
  const auto got = response(d.request(ws, "x", "ExportChat", R"({"session_id":"s1","format":")" + format + R"("})"));
  const auto* data = got.get_if<protocol::ChatExportedData>();
  EXPECT_TRUE(data) << answer(got);
  return data ? data->data : "";
}

// A provider that refuses the key and repeats it (as real ones do): the
// system message "Error: ..." of the turn is kept and shown without it, and
// no file of the daemon's (state.db and its write-ahead log, the search
// index, the log) holds it; providers.json keeps it, as the user gave it.
TEST(KeptSecretsDaemon, AProvidersRefusalRepeatingTheKeyIsKeptNowhere) {
  testkit::HttpServer api;
  api.route("POST", "/v1/messages", [](const HttpRequest&) {
    return HttpResponse::json(401, R"({"type":"error","error":{"type":"authentication_error",)"
                                   R"("message":"invalid x-api-key: )" +
                                       kKey + R"("}})");
  });
  testkit::TempDir data;
  auto d = Daemon::with_home_files(
      {{".corvanta/providers.json", providers_json(kKey)}},
      Daemon::Options{{"--data-dir", data.path().string()}, {{"ANTHROPIC_BASE_URL", api.url()}}});
  auto ws = watching(*d, "s1");
  ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                       R"({"session_id":"s1","content":"hello there","role":"user"})"))),
            "Ok Message received");
  const Turn t = follow_turn(*d, *ws);
  ASSERT_TRUE(t.completed) << d->program().output();
  EXPECT_EQ(t.event_texts.find(kKey), std::string::npos);

  const std::string history = history_text(*d, *ws);
  // the error is kept, without its key
  EXPECT_NE(history.find("invalid x-api-key: [REDACTED]"), std::string::npos) << history;
  EXPECT_EQ(history.find(kKey), std::string::npos) << history;
  for (const char* format : {"json", "markdown"}) {
    SCOPED_TRACE(format);
    const std::string exported = export_text(*d, *ws, format);
    EXPECT_NE(exported.find("invalid x-api-key"), std::string::npos) << exported;
    EXPECT_EQ(exported.find(kKey), std::string::npos) << exported;
  }
  // found by search, without its key
  const auto found = response(d->request(*ws, "s", "HybridSearch", R"({"query":"authentication_error"})"));
  EXPECT_EQ(wire(found).find(kKey), std::string::npos);

  // the turn's warning is written, without the key
  EXPECT_TRUE(d->program().wait_for_line("invalid x-api-key: [REDACTED]", std::chrono::seconds(20)))
      << d->program().output();
  EXPECT_EQ(d->program().output().find(kKey), std::string::npos) << d->program().output();
  EXPECT_EQ(files_holding(d->home().path(), kKey, {".corvanta/providers.json"}), std::vector<std::string>{});
  EXPECT_EQ(files_holding(data.path(), kKey, {}), std::vector<std::string>{});
}

// An answer that repeats the local token: no watcher sees it whole, nor the
// history or the log.
TEST(KeptSecretsDaemon, AnAnswerRepeatingTheLocalTokenReachesNoWatcherWhole) {
  testkit::HttpServer api;
  std::string token;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                   [&](const HttpRequest& r, HttpStream& out) {
                     testkit::answer_anthropic_text(r, out, "The token is " + token + " there.");
                   });
  auto d = Daemon::with_home_files({{".corvanta/providers.json", providers_json("sk-ant-test")}},
                                   Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}}});
  token = d->token();
  ASSERT_GE(token.size(), 16u);
  auto ws = watching(*d, "s1");
  ASSERT_EQ(answer(response(
                d->request(*ws, "m", "SendChatMessage", R"({"session_id":"s1","content":"say it","role":"user"})"))),
            "Ok Message received");
  const Turn t = follow_turn(*d, *ws);
  ASSERT_TRUE(t.completed) << d->program().output();
  EXPECT_EQ(t.chunks, "The token is [REDACTED] there.");
  EXPECT_EQ(t.event_texts.find(token), std::string::npos);
  const std::string history = history_text(*d, *ws);
  EXPECT_NE(history.find("The token is [REDACTED] there."), std::string::npos) << history;
  EXPECT_EQ(history.find(token), std::string::npos);
  // the log has the message's line, by its number and length
  EXPECT_TRUE(d->program().wait_for_line("Chat message 1 in session s1", std::chrono::seconds(20)));
  EXPECT_EQ(d->program().output().find(token), std::string::npos);
}

// A message whose first words are a key the daemon does not know: the log
// says which message came and how long it is, never its words.
TEST(KeptSecretsDaemon, AMessageThatStartsWithAKeyLeavesItOutOfTheLog) {
  const std::string pasted = "sk-proj-Zt8wQ3nV6bM1xK4pL7rD2fG9hJ5cS0aE";
  auto d = Daemon::with_home_files({});
  auto ws = watching(*d, "s1");
  const std::string content = pasted + " is my key, keep it safe";
  ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                       R"({"session_id":"s1","content":")" + content + R"(","role":"user"})"))),
            "Ok Message received");
  const std::string line = "Chat message 1 in session s1: [user] " + std::to_string(content.size()) + " bytes";
  EXPECT_TRUE(d->program().wait_for_line(line, std::chrono::seconds(20))) << d->program().output();
  const std::string log = d->program().output();
  EXPECT_EQ(log.find(pasted.substr(0, 12)), std::string::npos) << log;
}

// A user's message and a model's answer that only end like the start of a
// key the daemon holds ("sk-ant-...", and "eyJ..." as every signed token
// begins) are kept as written, in the history and the exports and for the
// watcher; a whole key in the same answer is still replaced.
TEST(KeptSecretsDaemon, TextThatOnlyEndsLikeAKeysStartIsKeptAsWritten) {
  const std::string local_token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJsb2NhbCJ9.bG9jYWwtc2ln";
  const std::string asked = "export ANTHROPIC_API_KEY=sk-ant-...";
  const std::string answered = "A signed token begins eyJ...";
  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                   [&](const HttpRequest& r, HttpStream& out) {
                     testkit::answer_anthropic_text(r, out, "Your key " + kKey + " is held. " + answered);
                   });
  auto d = Daemon::with_home_files(
      {{".corvanta/providers.json", providers_json(kKey)}, {".corvanta/daemon.token", local_token}},
      Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}}});
  ASSERT_EQ(d->token(), local_token);
  auto ws = watching(*d, "s1");
  ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                       R"({"session_id":"s1","content":")" + asked + R"(","role":"user"})"))),
            "Ok Message received");
  const Turn t = follow_turn(*d, *ws);
  ASSERT_TRUE(t.completed) << d->program().output();
  const std::string reply = "Your key [REDACTED] is held. " + answered;
  EXPECT_EQ(t.chunks, reply);
  const std::string history = history_text(*d, *ws);
  EXPECT_NE(history.find(R"("content":")" + asked + R"(")"), std::string::npos) << history;
  EXPECT_NE(history.find(R"("content":")" + reply + R"(")"), std::string::npos) << history;
  for (const char* format : {"json", "markdown"}) {
    SCOPED_TRACE(format);
    const std::string exported = export_text(*d, *ws, format);
    EXPECT_NE(exported.find(asked), std::string::npos) << exported;
    EXPECT_NE(exported.find(reply), std::string::npos) << exported;
    EXPECT_EQ(exported.find(kKey), std::string::npos) << exported;
  }
}

const std::string kTaskCreate =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
    R"("content":[{"type":"tool_use","id":"tu-1","name":"task_create",)"
    R"("input":{"title":"Write the parser","description":"Tokens first"}}],)"
    R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":10}})";

// The model asks for task_create once, then answers.
void task_creating_model(const HttpRequest& r, HttpStream& out) {
  if (r.body.find("tool_result") != std::string::npos) {
    testkit::answer_anthropic_text(r, out, "Done.");
    return;
  }
  out.send(kTaskCreate);
  out.close();
}

// With no CORVANTA_LOG, the daemon writes the lines of the core's modules:
// the chat orchestrator's "Tool call ... approved by the user" among them.
TEST(KeptSecretsDaemon, UnderTheDefaultFilterACoreModulesApprovalLineIsLogged) {
  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}}, task_creating_model);
  auto d = Daemon::with_home_files({{".corvanta/providers.json", providers_json("sk-ant-test")}},
                                   Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}}});
  auto ws = watching(*d, "s1");
  ASSERT_EQ(answer(response(d->request(*ws, "mode", "SetAutonomyMode", R"({"mode":"Supervised"})"))),
            "AutonomyModeResult");
  ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                       R"({"session_id":"s1","content":"file the parser task","role":"user"})"))),
            "Ok Message received");
  const Turn t = follow_turn(*d, *ws, [&](const protocol::ApprovalRequiredData& asked) {
    d->request(*ws, "a", "ApproveAction", R"({"action_id":")" + asked.action_id + R"("})");
  });
  ASSERT_TRUE(t.completed) << d->program().output();
  ASSERT_TRUE(t.asked);
  EXPECT_TRUE(d->program().wait_for_line(
      "INFO corvanta_core::agent::approvals: Tool call task_create approved by the user", std::chrono::seconds(20)))
      << d->program().output();
}

// The model writes a file once, then answers.
void file_writing_model(const HttpRequest& r, HttpStream& out) {
  if (r.body.find("tool_result") != std::string::npos) {
    testkit::answer_anthropic_text(r, out, "Written.");
    return;
  }
  out.send(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
           R"("content":[{"type":"tool_use","id":"tu-1","name":"write_file",)"
           R"("input":{"file_path":"note.txt","content":"noted"}}],)"
           R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":10}})");
  out.close();
}

// The project registered under its folder spelled otherwise than the
// session's (which CreateSession resolves): a separator at the end, a "."
// inside, a link to it. The turn asks as the project's mode says (FullAuto:
// the write runs at once), not as the global default (SemiAuto: the write
// asks first).
TEST(KeptSecretsDaemon, ASessionInItsProjectsFolderSpelledOtherwiseAsksAsTheProjectSays) {
  testkit::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  const fs::path project = root / "proj";
  fs::create_directories(project);
  fs::create_directory_symlink(project, root / "link");
  struct Case {
    const char* name;
    std::string spelled;
  };
  const std::vector<Case> cases = {
      {"as registered", project.string()},
      {"a separator at the end", project.string() + "/"},
      {"a dot inside", (root / "." / "proj").string()},
      {"through a link", (root / "link").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(project / "note.txt");
    testkit::HttpServer api;
    api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}}, file_writing_model);
    auto d = Daemon::with_home_files(
        {{".corvanta/providers.json", providers_json("sk-ant-test")},
         {".corvanta/project_registry.json",
          R"({"version":"1.0.0","projects":{"p1":{"id":"p1","name":"P","path":")" + c.spelled +
              R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})"}},
        Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}}});
    auto ws = d->authenticated();
    ASSERT_EQ(answer(response(d->request(*ws, "mode", "SetAutonomyMode", R"({"project_id":"p1","mode":"FullAuto"})"))),
              "AutonomyModeResult");
    const auto created =
        response(d->request(*ws, "c", "CreateSession", R"({"project_id":")" + project.string() + R"(","config":{}})"));
    const auto* sid = created.get_if<protocol::SessionIdData>();
    ASSERT_TRUE(sid) << answer(created);
    d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":")" + sid->session_id + R"("}]})");
    ASSERT_EQ(
        answer(response(d->request(*ws, "m", "SendChatMessage",
                                   R"({"session_id":")" + sid->session_id + R"(","content":"note it","role":"user"})"))),
        "Ok Message received");
    const Turn t = follow_turn(*d, *ws, [&](const protocol::ApprovalRequiredData& asked) {
      d->request(*ws, "a", "DenyAction", R"({"action_id":")" + asked.action_id + R"("})");
    });
    ASSERT_TRUE(t.completed) << d->program().output();
    EXPECT_FALSE(t.asked) << "the global mode decided";
    EXPECT_TRUE(fs::exists(project / "note.txt"));
  }
}

// The model reads a file of the project, writes one and files a task (the
// writes approved), then answers; the phrase is in the user's message, the
// title made from it (no title service answers), the file read (the tool's
// output), the name and content written and the task's title (the tools'
// input, the approval's target) and the answer. With every line written (trace), the log names the turn's
// steps by ids, kinds and sizes, and holds the phrase nowhere.
TEST(KeptSecretsDaemon, ATurnsWordsAreInNoLogLine) {
  const std::string phrase = "tangerine-private-4417";
  testkit::TempDir temp;
  const fs::path project = fs::canonical(temp.path());
  testkit::write_file(project / "plan.txt", "the plan keeps " + phrase + " for later\n");
  testkit::HttpServer api;
  std::mutex asked_mutex;
  std::string answered_body;  // the request that carried the tools' results
  api.route_stream(
      "POST", "/v1/messages", {{"Content-Type", "application/json"}}, [&](const HttpRequest& r, HttpStream& out) {
        if (r.body.find("tool_result") != std::string::npos) {
          {
            const std::lock_guard<std::mutex> lock(asked_mutex);
            answered_body = r.body;
          }
          testkit::answer_anthropic_text(r, out, "The phrase " + phrase + " is noted.");
          return;
        }
        out.send(testkit::anthropic_message(
                     testkit::anthropic_tool_use("tu-1", "read_file", R"({"file_path":"plan.txt"})") + "," +
                         testkit::anthropic_tool_use(
                             "tu-2", "write_file",
                             R"({"file_path":"notes-)" + phrase + R"(.txt","content":"noted: )" + phrase + R"("})") +
                         "," +
                         testkit::anthropic_tool_use("tu-3", "task_create", R"({"title":")" + phrase + R"( task"})"),
                     "tool_use")
                     .body);
        out.close();
      });
  auto d = Daemon::with_home_files(
      {{".corvanta/providers.json", providers_json("sk-ant-test")},
       {".corvanta/project_registry.json",
        R"({"version":"1.0.0","projects":{"p1":{"id":"p1","name":"P","path":")" + project.string() +
            R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})"}},
      Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}, {"CORVANTA_LOG", "trace"}}});
  auto ws = d->authenticated();
  ASSERT_EQ(answer(response(d->request(*ws, "mode", "SetAutonomyMode", R"({"mode":"Supervised"})"))),
            "AutonomyModeResult");
  const auto created =
      response(d->request(*ws, "c", "CreateSession", R"({"project_id":")" + project.string() + R"(","config":{}})"));
  const auto* sid = created.get_if<protocol::SessionIdData>();
  ASSERT_TRUE(sid) << answer(created);
  const std::string session = sid->session_id;
  d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":")" + session + R"("}]})");
  ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                       R"({"session_id":")" + session + R"(","content":")" + phrase +
                                           R"( is my secret phrase, PLAN:busy","role":"user"})"))),
            "Ok Message received");
  const Turn t = follow_turn(*d, *ws, [&](const protocol::ApprovalRequiredData& asked) {
    d->request(*ws, "a", "ApproveAction", R"({"action_id":")" + asked.action_id + R"("})");
  });
  ASSERT_TRUE(t.completed) << d->program().output();
  // the tools ran: the file's text reached the model, the content was written
  {
    const std::lock_guard<std::mutex> lock(asked_mutex);
    EXPECT_NE(answered_body.find(phrase + " for later"), std::string::npos) << answered_body;
  }
  EXPECT_EQ(testkit::read_file(project / ("notes-" + phrase + ".txt")), "noted: " + phrase);
  EXPECT_EQ(t.chunks, "The phrase " + phrase + " is noted.");
  // the last steps of the turn are logged: the title, made from the message
  EXPECT_TRUE(d->program().wait_for_line("LLM title generated for session " + session, std::chrono::seconds(20)))
      << d->program().output();
  EXPECT_TRUE(d->program().wait_for_line("Tool call write_file approved by the user", std::chrono::seconds(20)));
  const std::string log = d->program().output();
  EXPECT_NE(log.find("Chat message 1 in session " + session), std::string::npos) << log;
  EXPECT_EQ(log.find(phrase), std::string::npos) << log;
}

}  // namespace
