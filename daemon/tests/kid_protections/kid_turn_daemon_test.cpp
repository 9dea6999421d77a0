// A kid account's chat turn on an API provider, through the real daemon, a
// real WebSocket client, a real project folder and a local stand-in of the
// Messages API that asks for file writes anyway: the model is never offered
// a tool the account may not use, and the calls it makes regardless are
// refused before anything in the project changes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon::kid_protections {
namespace {

namespace fs = std::filesystem;
using protocol::EventKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpStream;

const std::string kProviders =
    R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
    R"("name":"Anthropic API","api_key":"sk-ant-test","model":"claude-sonnet-4-5"}}})";

std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>()) return std::to_string(e->code) + " " + e->message;
  if (const auto* m = r.get_if<protocol::MessageData>()) return "Ok " + m->message;
  return std::string(protocol::response_variant_name(r.kind));
}

// The model edits the notes and makes a new file in one answer (two calls:
// a third failed call would end the turn early), then ends once it has the
// results.
void model(const HttpRequest& r, HttpStream& out) {
  if (r.body.find("\"tu-1\"") != std::string::npos) {
    testkit::answer_anthropic_text(r, out, "Done.");
    return;
  }
  out.send(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[)"
           R"({"type":"tool_use","id":"tu-1","name":"edit_file","input":{"file_path":"NOTES.md",)"
           R"("old_string":"mine","new_string":"theirs"}},)"
           R"({"type":"tool_use","id":"tu-2","name":"write_file","input":{"file_path":"new.txt","content":"x\n"}}],)"
           R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":10}})");
  out.close();
}

std::set<std::string> offered_tools(const HttpRequest& r) {
  std::set<std::string> names;
  const auto body = json::parse(r.body);
  if (!body) return names;
  if (const json::Value* tools = body->find("tools"); tools && tools->is_array())
    for (const auto& t : tools->as_array())
      if (const json::Value* name = t.find("name"); name && name->is_string()) names.insert(name->as_string());
  return names;
}

TEST(KidTurnDaemon, AKidsApiTurnIsNeverOfferedAFileWritingToolAndItsCallsChangeNothing) {
  testkit::TempDir project;
  testkit::write_file(project / "NOTES.md", "mine\n");
  testkit::HttpServer api;
  testkit::HttpServer doh;
  doh.route("GET", "/dns-query", HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"));
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}}, model);
  auto d = Daemon::with_home_files({{".corvanta/providers.json", kProviders}},
                                   Daemon::Options{{},
                                                   {{"ANTHROPIC_BASE_URL", api.url()},
                                                    {"CORVANTA_DOH_URL", fmt::format("http://doh.test:{}", doh.port())},
                                                    {"CORVANTA_DOH_RESOLVER_ADDRESS", "127.0.0.1"},
                                                    {"CORVANTA_BACKEND_URL", "http://127.0.0.1:9"},
                                                    {"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"},
                                                    {"CORVANTA_GATEWAY_TOKEN", ""}}});
  auto ws = d->authenticated();
  int next = 0;
  auto call = [&](const std::string& kind, const std::string& data) {
    return std::get<protocol::WsResponse>(d->request(*ws, fmt::format("r{}", ++next), kind, data).payload);
  };
  ASSERT_EQ(answer(call("CreateProject", fmt::format(R"({{"name":"p","path":"{}"}})", project.path().string()))),
            "ProjectCreated");
  // no approval asked: whatever is refused here, the account refused it
  ASSERT_EQ(answer(call("SetAutonomyMode", R"({"mode":"FullAuto"})")), "AutonomyModeResult");
  ASSERT_EQ(answer(call("SetAccountProfile", R"({"profile":{"account_type":"kid","displayName":"Ann"}})")),
            "AccountProfileSet");
  call("Subscribe", R"({"channels":[{"channel":"Session","id":"s1"}]})");

  ASSERT_EQ(answer(call("SendChatMessage", R"({"session_id":"s1","content":"tidy my notes","role":"user"})")),
            "Ok Message received");
  bool completed = false;
  while (auto m = d->next_event(*ws)) {
    if (std::get<protocol::WsEvent>(m->payload).kind == EventKind::ChatMessageComplete) {
      completed = true;
      break;
    }
  }
  ASSERT_TRUE(completed) << d->program().output();
  // nor does it reach the tools of an MCP server
  EXPECT_NE(d->program().output().find("MCP: Blocked all MCP servers for kid account"), std::string::npos);

  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u) << d->program().output();
  const std::set<std::string> offered = offered_tools(requests[0]);
  EXPECT_TRUE(offered.contains("read_file")) << requests[0].body;
  for (const char* forbidden : {"write_file", "edit_file", "spawn_agent", "bootstrap_agent_team"})
    EXPECT_FALSE(offered.contains(forbidden)) << forbidden;
  // each call came back refused, and nothing of the project changed
  std::size_t refusals = 0;
  for (std::size_t at = 0; (at = requests[1].body.find("is not available on this account", at)) != std::string::npos;
       ++at)
    ++refusals;
  EXPECT_EQ(refusals, 2u) << requests[1].body;
  EXPECT_EQ(testkit::read_file(project / "NOTES.md"), "mine\n");
  EXPECT_FALSE(fs::exists(project / "new.txt"));
  EXPECT_FALSE(fs::exists(project / ".corvanta" / ".checkpoints"));
}

// Whether the model was told it talks to a child.
bool told_child(const HttpRequest& r) { return r.body.find("You are talking to a child") != std::string::npos; }

// The kids context follows the account, not the filter level: an adult's
// Strict filter (education mode) keeps an adult's turn, and a kid account
// keeps the kids context at every level the parent's sync sets, Off too.
TEST(KidTurnDaemon, AKidAccountsTurnIsAKidsTurnAtEveryFilterLevelAndAnAdultsNever) {
  testkit::HttpServer api;
  testkit::HttpServer doh;
  testkit::HttpServer backend;
  doh.route("GET", "/dns-query", HttpResponse::json(200, R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})"));
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                   [](const HttpRequest& r, HttpStream& out) { testkit::answer_anthropic_text(r, out, "Hello."); });
  auto d = Daemon::with_home_files({{".corvanta/providers.json", kProviders}},
                                   Daemon::Options{{},
                                                   {{"ANTHROPIC_BASE_URL", api.url()},
                                                    {"CORVANTA_DOH_URL", fmt::format("http://doh.test:{}", doh.port())},
                                                    {"CORVANTA_DOH_RESOLVER_ADDRESS", "127.0.0.1"},
                                                    {"CORVANTA_BACKEND_URL", backend.url()},
                                                    {"CORVANTA_GATEWAY_URL", "http://127.0.0.1:9"},
                                                    {"CORVANTA_GATEWAY_TOKEN", "parent-token"}}});
  std::unique_ptr<testkit::WsClient> ws = d->authenticated();
  int next = 0;
  auto call = [&](const std::string& kind, const std::string& data) {
    return std::get<protocol::WsResponse>(d->request(*ws, fmt::format("r{}", ++next), kind, data).payload);
  };
  // one turn; whether its model request told the model it talks to a child
  auto turn = [&](const std::string& session) {
    call("Subscribe", fmt::format(R"({{"channels":[{{"channel":"Session","id":"{}"}}]}})", session));
    const std::size_t before = api.request_count();
    EXPECT_EQ(answer(call("SendChatMessage",
                          fmt::format(R"({{"session_id":"{}","content":"hello there","role":"user"}})", session))),
              "Ok Message received");
    while (auto m = d->next_event(*ws)) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (e.kind == EventKind::ChatMessageComplete || e.kind == EventKind::ChatError) break;
    }
    const auto requests = api.requests();
    EXPECT_EQ(requests.size(), before + 1) << d->program().output();
    return requests.size() > before && told_child(requests.back());
  };
  // an adult in education mode: Strict filter, an adult's turn
  ASSERT_EQ(answer(call("SetEduMode", R"({"session_id":"a","enabled":true,"frequency":"7"})")), "EduModeSet");
  EXPECT_FALSE(turn("a"));

  fs::path state_db;
  for (const auto& e : fs::recursive_directory_iterator(d->home().path()))
    if (e.path().filename() == "state.db") state_db = e.path();
  ASSERT_FALSE(state_db.empty());
  for (const char* level : {"off", "moderate", "strict"}) {
    SCOPED_TRACE(level);
    backend.route("GET", "/api/accounts/my-controls",
                  HttpResponse::json(200, fmt::format(R"({{"controls":{{"content_filter_level":"{}"}}}})", level)));
    ws.reset();
    d->program().stop();
    database::StateDatabase::open(state_db)->set_setting("account_profile", R"({"accountType":"kid"})");
    d->restart();
    ws = d->authenticated();
    ASSERT_TRUE(d->program().wait_for_line("[parent-sync] Controls synced from cloud", Daemon::kWait));
    EXPECT_TRUE(turn(fmt::format("k-{}", level)));
  }
}

}  // namespace
}  // namespace corvanta::daemon::kid_protections
