// Chat turns on the Anthropic API provider through the real daemon and a
// real WebSocket client, against a local stand-in of the Messages API: the
// key a turn sends (the provider's stored one before the environment's),
// the changelog rows of the tasks the model creates, and the budget gate
// that reserves each running turn's estimate.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/costs.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "costs/budget_enforcer.h"
#include "../daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
namespace persistence = corvanta::persistence;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::response;
using protocol::EventKind;
using testkit::Daemon;
using testkit::HttpRequest;
using testkit::HttpStream;

std::string providers_json(const std::string& key, const std::string& model = "claude-sonnet-4-5") {
  return R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
         R"("name":"Anthropic API","api_key":")" +
         key + R"(","model":")" + model + R"("}}})";
}

// A hard cap of `cap` dollars on the "default" budget, in the state
// database of `home` as start-up restores it.
void seed_budget_cap(const fs::path& home, double cap) {
  auto db = corvanta::database::StateDatabase::open(home / "state.db");
  corvanta::daemon::costs::BudgetEnforcer budget;
  budget.set_cost_limits("default", cap, std::nullopt, true);
  corvanta::daemon::costs::persist_budget_state(budget, *db);
}

struct Turn {
  bool completed = false;
  std::string text;
  std::string error;
};

// The events of one turn of session s1 until it completes.
Turn finish_turn(Daemon& d, testkit::WsClient& ws) {
  Turn t;
  while (auto m = d.next_event(ws)) {
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* c = e.data.get_if<protocol::ChatChunkData>()) t.text += c->chunk;
    if (const auto* err = e.data.get_if<protocol::ChatError>()) t.error = err->message;
    if (e.kind == EventKind::ChatMessageComplete) {
      t.completed = true;
      break;
    }
  }
  return t;
}

std::unique_ptr<testkit::WsClient> subscribed(Daemon& d) {
  auto ws = d.authenticated();
  d.request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"Session","id":"s1"},{"channel":"System"}]})");
  return ws;
}

// The key is the active provider's stored one; the environment's only
// stands in when none is stored.
TEST(ApiTurnsDaemon, TheTurnSendsTheStoredKeyOfTheActiveProvider) {
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> environment;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"stored only", "sk-ant-stored", std::nullopt, "sk-ant-stored"},
      {"stored before the environment", "sk-ant-stored", "sk-ant-env", "sk-ant-stored"},
      {"nothing stored", "", "sk-ant-env", "sk-ant-env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HttpServer api;
    api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                     [](const HttpRequest& r, HttpStream& out) { testkit::answer_anthropic_text(r, out, "Keyed"); });
    std::map<std::string, std::string> env{{"ANTHROPIC_BASE_URL", api.url()}};
    if (c.environment) env["ANTHROPIC_API_KEY"] = *c.environment;
    auto d = Daemon::with_home_files({{".corvanta/providers.json", providers_json(c.stored)}},
                                     Daemon::Options{{}, std::move(env)});
    auto ws = subscribed(*d);
    ASSERT_EQ(answer(response(
                  d->request(*ws, "m", "SendChatMessage", R"({"session_id":"s1","content":"hello","role":"user"})"))),
              "Ok Message received");
    const Turn t = finish_turn(*d, *ws);
    ASSERT_TRUE(t.completed) << d->program().output();
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(t.text, "Keyed");
    int turn_calls = 0;
    for (const auto& r : api.requests()) {
      if (r.body.find("hello") == std::string::npos) continue;  // not the turn's own call
      ++turn_calls;
      EXPECT_EQ(r.header("x-api-key").value_or("(none)"), c.sent);
    }
    EXPECT_EQ(turn_calls, 1);
  }
}

// A daemon whose providers.json holds one Gemini provider, saved with `key`.
std::unique_ptr<Daemon> gemini_daemon(const std::string& key, std::map<std::string, std::string> env) {
  const std::string providers =
      R"({"active_provider":"my-gemini","providers":{"my-gemini":{"type":"gemini","name":"My Gemini",)"
      R"("api_key":")" +
      key + R"(","model":"gemini-2.5-pro","enabled":true}}})";
  return Daemon::with_home_files({{".corvanta/providers.json", providers}}, Daemon::Options{{}, std::move(env)});
}

// One turn of "hello" in session s1, read to its end.
Turn hello_turn(Daemon& d) {
  auto ws = subscribed(d);
  EXPECT_EQ(
      answer(response(d.request(*ws, "m", "SendChatMessage", R"({"session_id":"s1","content":"hello","role":"user"})"))),
      "Ok Message received");
  Turn t = finish_turn(d, *ws);
  EXPECT_TRUE(t.completed) << d.program().output();
  return t;
}

// A Gemini provider's saved key reaches its turns as it reaches an agent
// run's, and nowhere else: the model tool finds it in its environment
// under both names it reads, and with no tool the API call carries it;
// the daemon's environment holds no key, and its log never shows the one
// saved.
TEST(ApiTurnsDaemon, AGeminiTurnTakesTheKeySavedWithItsProvider) {
  const std::string key = "gk-saved-1234567890";
  {
    SCOPED_TRACE("the model tool");
    testkit::TempDir bin;
    const fs::path tool = bin / "gemini";
    // what it found goes to a file: the reply's events show no saved key
    const fs::path seen = bin / "seen";
    testkit::write_file(tool, "#!/bin/sh\nprintf 'G=%s O=%s' \"$GEMINI_API_KEY\" \"$GOOGLE_API_KEY\" > " +
                                  seen.string() + "\nprintf '{\"response\":\"Seen\"}'\n");
    fs::permissions(tool, fs::perms::owner_all);
    auto d = gemini_daemon(key, {{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
    const Turn t = hello_turn(*d);
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(t.text, "Seen");
    EXPECT_EQ(testkit::read_file(seen), "G=" + key + " O=" + key);
    EXPECT_EQ(d->program().output().find(key), std::string::npos);
  }
  {
    SCOPED_TRACE("the API");
    testkit::HttpServer api;
    api.route("POST", "/v1beta/models/gemini-2.5-pro:generateContent",
              testkit::HttpResponse::json(
                  200, R"({"candidates":[{"content":{"role":"model","parts":[{"text":"From the API"}]}}],)"
                       R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":3}})"));
    auto d = gemini_daemon(key, {{"PATH", "/usr/bin:/bin"}, {"GEMINI_BASE_URL", api.url()}});
    const Turn t = hello_turn(*d);
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(t.text, "From the API");
    int calls = 0;
    for (const auto& r : api.requests()) {
      if (r.body.find("hello") == std::string::npos) continue;
      ++calls;
      EXPECT_EQ(r.target, "/v1beta/models/gemini-2.5-pro:generateContent?key=" + key);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(d->program().output().find(key), std::string::npos);
  }
}

// A Gemini answer with nothing to say (no candidates: the prompt was
// blocked) ends the turn with an error that says so, not with an empty
// reply.
TEST(ApiTurnsDaemon, AGeminiAnswerWithoutCandidatesIsAnErrorWithWords) {
  testkit::HttpServer api;
  api.route("POST", "/v1beta/models/gemini-2.5-pro:generateContent",
            testkit::HttpResponse::json(
                200, R"({"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":5}})"));
  auto d = gemini_daemon("gk-1", {{"PATH", "/usr/bin:/bin"}, {"GEMINI_BASE_URL", api.url()}});
  const Turn t = hello_turn(*d);
  EXPECT_EQ(t.text, "");
  EXPECT_NE(t.error.find("Gemini API answered with no content (prompt blocked: SAFETY)"), std::string::npos) << t.error;
}

// With the Claude CLI active (and not installed), a session that chose the
// Anthropic API entry and a model of its own runs its turns there, with
// that entry's key; the choice is the session's alone and outlives a
// restart. A provider that providers.json does not hold is refused.
TEST(ApiTurnsDaemon, TheProviderASessionChoseAnswersItsTurns) {
  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                   [](const HttpRequest& r, HttpStream& out) { testkit::answer_anthropic_text(r, out, "Chosen"); });
  const std::string providers =
      R"({"active_provider":"claude-max","providers":{"claude-max":{"type":"claude-max","name":"Claude Max",)"
      R"("enabled":true},"my-anthropic":{"type":"anthropic","name":"My Anthropic","api_key":"sk-ant-mine",)"
      R"("model":"claude-sonnet-4-5","enabled":true}}})";
  auto d = Daemon::with_home_files({{".corvanta/providers.json", providers}},
                                   Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}, {"PATH", "/usr/bin:/bin"}}});
  auto ws = subscribed(*d);
  auto call = [&](Daemon& daemon, testkit::WsClient& client, const std::string& kind, const std::string& data) {
    return response(daemon.request(client, "r", kind, data));
  };
  EXPECT_EQ(call(*d, *ws, "OverrideModel", R"({"session_id":"s1","model":"x","provider_id":"nobody"})"),
            protocol::error_response(404, "Provider 'nobody' not found", true));
  ASSERT_EQ(
      call(*d, *ws, "OverrideModel", R"({"session_id":"s1","model":"claude-sonnet-4-6","provider_id":"my-anthropic"})").kind,
      protocol::ResponseKind::ModelOverrideResult);
  // the list marks the active provider, whatever a session chose
  const auto listed = call(*d, *ws, "GetProviders", "null");
  const auto* list = listed.get_if<protocol::ProviderListData>();
  ASSERT_NE(list, nullptr);
  for (const auto& p : list->providers) EXPECT_EQ(p.active, p.id == "claude-max") << p.id;

  auto turn_on = [&](Daemon& daemon, testkit::WsClient& client, const std::string& words) {
    EXPECT_EQ(answer(call(daemon, client, "SendChatMessage",
                          R"({"session_id":"s1","content":")" + words + R"(","role":"user"})")),
              "Ok Message received");
    const Turn t = finish_turn(daemon, client);
    EXPECT_TRUE(t.completed) << daemon.program().output();
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(t.text, "Chosen");
    int calls = 0;
    for (const auto& r : api.requests()) {
      if (r.body.find(words) == std::string::npos) continue;
      ++calls;
      EXPECT_EQ(r.header("x-api-key").value_or("(none)"), "sk-ant-mine");
      EXPECT_NE(r.body.find(R"("model":"claude-sonnet-4-6")"), std::string::npos) << r.body;
    }
    EXPECT_EQ(calls, 1) << words;
  };
  turn_on(*d, *ws, "first words");
  ws.reset();
  d->program().kill();
  d->restart();
  ws = subscribed(*d);
  turn_on(*d, *ws, "after the restart");
}

// A session that chose a provider of its own, with that provider's own
// model: the budget prices its turns on that model, not on the active
// provider's. Under a hard cap of $0.10 a haiku turn ($0.003) starts, an
// opus one ($0.15) is refused.
TEST(ApiTurnsDaemon, TheBudgetPricesATurnOnTheModelOfTheProviderTheSessionChose) {
  testkit::TempDir seed;
  seed_budget_cap(seed.path(), 0.10);
  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                   [](const HttpRequest& r, HttpStream& out) { testkit::answer_anthropic_text(r, out, "Done", 1, 1); });
  const std::string providers =
      R"({"active_provider":"cheap","providers":{"cheap":{"type":"anthropic-api","name":"Cheap","api_key":"sk-a",)"
      R"("model":"claude-3-haiku"},"dear":{"type":"anthropic","name":"Dear","api_key":"sk-b",)"
      R"("model":"claude-opus-4","enabled":true}}})";
  auto d = Daemon::with_home_files(
      {{".corvanta/providers.json", providers}, {".config/corvanta/state.db", testkit::read_file(seed / "state.db")}},
      Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}}});
  auto ws = subscribed(*d);
  auto send = [&](const std::string& id, const std::string& words) {
    return answer(response(
        d->request(*ws, id, "SendChatMessage", R"({"session_id":"s1","content":")" + words + R"(","role":"user"})")));
  };
  ASSERT_EQ(send("m1", "on the active one"), "Ok Message received");
  const Turn first = finish_turn(*d, *ws);
  ASSERT_TRUE(first.completed) << d->program().output();
  ASSERT_EQ(
      answer(response(d->request(*ws, "o", "OverrideModel", R"({"session_id":"s1","model":"","provider_id":"dear"})"))),
      "ModelOverrideResult");
  EXPECT_EQ(send("m2", "on the chosen one"), "429 You've reached your spending limit.");
  for (const auto& r : api.requests()) EXPECT_EQ(r.body.find("on the chosen one"), std::string::npos);
}

// An entry of providers.json without a model of its own: the list names the
// model its turns go out with, the turn sends that one, and the cost ledger
// keeps it with the turn.
TEST(ApiTurnsDaemon, AProviderWithoutAModelIsListedAndChargedWithItsEnginesDefault) {
  const std::string kDefault = "claude-sonnet-4-20250514";
  testkit::HttpServer api;
  api.route_stream(
      "POST", "/v1/messages", {{"Content-Type", "application/json"}},
      [](const HttpRequest& r, HttpStream& out) { testkit::answer_anthropic_text(r, out, "Priced", 9, 4); });
  auto d = Daemon::with_home_files({{".corvanta/providers.json", providers_json("sk-ant-plain", "")}},
                                   Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}}});
  auto ws = subscribed(*d);
  const auto listed = response(d->request(*ws, "p", "GetProviders", "null"));
  const auto* list = listed.get_if<protocol::ProviderListData>();
  ASSERT_NE(list, nullptr) << answer(listed);
  ASSERT_EQ(list->providers.size(), 1u);
  EXPECT_EQ(list->providers[0].models, std::vector<std::string>{kDefault});

  ASSERT_EQ(answer(response(
                d->request(*ws, "m", "SendChatMessage", R"({"session_id":"s1","content":"price me","role":"user"})"))),
            "Ok Message received");
  const Turn t = finish_turn(*d, *ws);
  ASSERT_TRUE(t.completed) << d->program().output();
  EXPECT_EQ(t.text, "Priced");
  for (const auto& r : api.requests()) {
    if (r.body.find("price me") == std::string::npos) continue;
    EXPECT_NE(r.body.find(R"("model":")" + kDefault + R"(")"), std::string::npos);
  }
  // the turn's cost reaches the ledger after its reply
  std::vector<std::string> models;
  const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
  while (models.empty() && std::chrono::steady_clock::now() < until) {
    const auto exported = response(d->request(*ws, "e", "ExportCosts", R"({"format":"json"})"));
    const auto* data = protocol::record_of<protocol::ResponseKind::CostExportResult>(exported);
    ASSERT_NE(data, nullptr) << answer(exported);
    const auto parsed = corvanta::json::parse(data->data);
    ASSERT_TRUE(parsed);
    for (const auto& entry : parsed.value().as_array())
      if (entry.find("session_id") && entry.find("session_id")->as_string() == "s1")
        models.push_back(entry.find("model") ? entry.find("model")->as_string() : "(none)");
    if (models.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(models, std::vector<std::string>{kDefault}) << d->program().output();
}

// A task the model creates with task_create leaves its task_created row in
// the changelog, filed under the chat session.
TEST(ApiTurnsDaemon, ATaskCreatedInAChatLeavesItsChangelogRow) {
  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                   [](const HttpRequest& r, HttpStream& out) {
                     if (r.body.find("tool_result") != std::string::npos) {
                       testkit::answer_anthropic_text(r, out, "Created it.");
                       return;
                     }
                     out.send(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
                              R"("content":[{"type":"tool_use","id":"tu-create","name":"task_create",)"
                              R"("input":{"title":"Write the parser","description":"Tokens first"}}],)"
                              R"("stop_reason":"tool_use","stop_sequence":null,)"
                              R"("usage":{"input_tokens":20,"output_tokens":10}})");
                     out.close();
                   });
  testkit::TempDir data;
  auto d = Daemon::with_home_files(
      {{".corvanta/providers.json", providers_json("sk-ant-test")}},
      Daemon::Options{{"--data-dir", data.path().string()},
                      {{"ANTHROPIC_BASE_URL", api.url()}, {"ANTHROPIC_API_KEY", "sk-ant-test"}}});
  auto ws = subscribed(*d);
  ASSERT_EQ(answer(response(d->request(*ws, "m", "SendChatMessage",
                                       R"({"session_id":"s1","content":"plan the parser","role":"user"})"))),
            "Ok Message received");
  const Turn t = finish_turn(*d, *ws);
  ASSERT_TRUE(t.completed) << d->program().output();
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.text, "Created it.");

  persistence::OrchestrationDbConfig config;
  config.db_path = data / "corvanta.db";
  config.enable_wal = false;  // the daemon's file is already in WAL mode
  const auto db = persistence::open_orchestration_db(config);
  // the row is written beside the turn, on the blocking pool
  std::optional<persistence::ChangelogRecord> created;
  const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
  while (!created && std::chrono::steady_clock::now() < until) {
    for (const auto& e : persistence::list_changelog_entries(db, 100))
      if (e.event.kind == persistence::ChangelogEventType::Kind::TaskCreated) created = e;
    if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(created) << d->program().output();
  EXPECT_EQ(created->event.title, "Write the parser");
  EXPECT_EQ(created->session_id, "s1");
  ASSERT_TRUE(created->task_id);
  const auto task = response(d->request(*ws, "g", "GetTask", R"({"task_id":")" + *created->task_id + R"("})"));
  EXPECT_EQ(answer(task), "Task");
}

// A hard cap of $1.00 and turns on an opus model, each estimated at $0.15:
// of twenty messages sent at once while every turn waits on the model, six
// start (0.90 reserved) and fourteen get the budget refusal. The turns'
// reservations are given back when they end.
TEST(ApiTurnsDaemon, ConcurrentTurnsStartOnlyAsFarAsTheCapCovers) {
  testkit::TempDir seed;
  seed_budget_cap(seed.path(), 1.00);
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "application/json"}},
                   [&](const HttpRequest& r, HttpStream& out) {
                     {
                       std::unique_lock lock(mutex);
                       changed.wait(lock, [&] { return released; });
                     }
                     testkit::answer_anthropic_text(r, out, "Done", 10, 5);
                   });
  auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release_at_end{release};
  auto d = Daemon::with_home_files(
      {{".corvanta/providers.json", providers_json("sk-ant-test", "claude-opus-4")},
       {".config/corvanta/state.db", testkit::read_file(seed / "state.db")}},
      Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}, {"ANTHROPIC_API_KEY", "sk-ant-test"}}});
  auto ws = subscribed(*d);

  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i)
    ws->send_text(
        testkit::ws_request("m" + std::to_string(i), "SendChatMessage",
                            R"({"session_id":"s1","content":"task )" + std::to_string(i) + R"(","role":"user"})"));
  std::map<std::string, int> answers;
  int blocked_events = 0;
  for (int got = 0; got < kMessages;) {
    const auto m = testkit::read_ws_frame(ws->receive(Daemon::kWait));
    if (const auto* r = std::get_if<protocol::WsResponse>(&m.payload); r && m.id.starts_with("m")) {
      ++answers[answer(*r)];
      ++got;
    } else if (const auto* e = std::get_if<protocol::WsEvent>(&m.payload)) {
      blocked_events += e->kind == EventKind::BudgetCheckBlocked;
    }
  }
  EXPECT_EQ(answers,
            (std::map<std::string, int>{{"Ok Message received", 6}, {"429 You've reached your spending limit.", 14}}));

  release();
  for (int i = 0; i < answers["Ok Message received"]; ++i) {
    const auto m = d->next_event(*ws);
    ASSERT_TRUE(m) << d->program().output();
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    blocked_events += e.kind == EventKind::BudgetCheckBlocked;
    if (e.kind != EventKind::ChatMessageComplete) --i;
  }
  EXPECT_EQ(blocked_events, 14);

  // the six turns cost cents at most: once their reservations are given
  // back (after each turn's accounting), a new turn starts again
  std::string again;
  const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
  for (int n = 0; again != "Ok Message received" && std::chrono::steady_clock::now() < until; ++n) {
    again = answer(response(d->request(*ws, "again" + std::to_string(n), "SendChatMessage",
                                       R"({"session_id":"s1","content":"once more","role":"user"})")));
    if (again != "Ok Message received") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again, "Ok Message received");
}

}  // namespace
