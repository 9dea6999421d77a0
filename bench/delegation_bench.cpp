// How soon a delegated agent is heard from: over the real daemon and a
// real WebSocket client, with the Anthropic API provider against a local
// stand-in of the Messages API, each chat turn creates a task and spawns
// an agent on it; measured is the time from the client holding the
// AgentToolResult event of spawn_agent (the tool's answer, published once
// the id is on the spawn channel) to the client holding the first
// AgentReportProgress of that task. The supervisor drains its agent every
// 250 ms, so that period is the floor. Reported as p50 and p99 in
// milliseconds over the turns of one run (DELEGATION_BENCH_TURNS, default 20).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/json/parse.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/http_server.h"

namespace {

namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
namespace json = corvanta::json;
using Clock = std::chrono::steady_clock;
using protocol::EventKind;

int turns() {
  const char* n = std::getenv("DELEGATION_BENCH_TURNS");
  return n ? std::max(1, std::atoi(n)) : 20;
}

testkit::HttpResponse message(const std::string& content, const char* stop_reason) {
  return testkit::HttpResponse::json(
      200, R"({"id":"m","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[)" + content +
               R"(],"stop_reason":")" + stop_reason +
               R"(","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":2}})");
}

// The newest tool result's text in a request's messages.
// The orchestrator (named by its system prompt) creates a task, spawns an
// agent on the id task_create answered with, then ends its turn; the
// agent's requests get "done".
testkit::HttpResponse answer(const testkit::HttpRequest& r) {
  auto parsed = json::parse(r.body);
  if (!parsed) return testkit::HttpResponse::json(400, R"({"error":"unreadable body"})");
  const auto* system = parsed->find("system");
  if (!system || !system->is_string() || system->as_string().find("You are the Orchestrator") == std::string::npos)
    return message(R"({"type":"text","text":"done"})", "end_turn");
  const std::string result = testkit::last_tool_result(*parsed);
  if (result.starts_with("Agent spawned for task")) return message(R"({"type":"text","text":"spawned"})", "end_turn");
  if (const auto at = result.find("- ID: "); at != std::string::npos) {
    const std::string id = result.substr(at + 6, result.find('\n', at) - at - 6);
    return message(R"({"type":"tool_use","id":"tu-2","name":"spawn_agent","input":{"task_id":")" + id + R"("}})",
                   "tool_use");
  }
  return message(R"({"type":"tool_use","id":"tu-1","name":"task_create","input":{"title":"Bench task"}})", "tool_use");
}

void BM_SpawnToFirstProgress(benchmark::State& state) {
  testkit::HttpServer api;
  api.route("POST", "/v1/messages", answer);
  testkit::TempDir project;
  auto d = testkit::Daemon::with_home_files(
      {{".corvanta/project_registry.json",
        R"({"version":"1.0.0","projects":{"p1":{"id":"p1","name":"P","path":")" + project.path().string() +
            R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})"},
       {".corvanta/providers.json",
        R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
        R"("name":"Anthropic","api_key":"sk-ant-bench","model":"claude-sonnet-4-5"}}})"}},
      testkit::Daemon::Options{{}, {{"ANTHROPIC_BASE_URL", api.url()}, {"ANTHROPIC_API_KEY", "sk-ant-bench"}}});
  auto ws = d->authenticated();
  for (auto _ : state) {
    std::vector<double> millis;
    for (int i = 0; i < turns(); ++i) {
      // a session per turn: a turn reads its session's history
      const std::string sid = fmt::format("bench-{}", i);
      d->request(*ws, fmt::format("s{}", i), "Subscribe",
                 R"({"channels":[{"channel":"Session","id":")" + sid + R"("},{"channel":"System"}]})");
      d->request(*ws, fmt::format("m{}", i), "SendChatMessage",
                 R"({"session_id":")" + sid + R"(","content":"delegate it","role":"user"})");
      std::optional<Clock::time_point> spawned;
      std::optional<Clock::time_point> heard;
      std::string agent_id;
      bool turn_ended = false;
      bool agent_done = false;
      while (!turn_ended || !agent_done) {
        auto m = d->next_event(*ws, std::chrono::seconds(60));
        if (!m) break;
        const auto now = Clock::now();
        const auto& e = std::get<protocol::WsEvent>(m->payload);
        if (const auto* r = e.data.get_if<protocol::AgentToolResultData>();
            r && r->session_id == sid && r->tool_name == "spawn_agent" && !spawned)
          spawned = now;
        // the first report of this turn's agent; none of an earlier one is left
        if (const auto* p = protocol::record_of<EventKind::AgentReportProgress>(e); p && !heard) {
          heard = now;
          agent_id = p->agent_id;
        }
        if (const auto* c = protocol::record_of<EventKind::AgentReportComplete>(e); c && c->agent_id == agent_id)
          agent_done = true;
        if (const auto* c = e.data.get_if<protocol::SessionIdMessageIdData>();
            c && e.kind == EventKind::ChatMessageComplete && c->session_id == sid)
          turn_ended = true;
      }
      if (spawned && heard) millis.push_back(std::chrono::duration<double, std::milli>(*heard - *spawned).count());
    }
    if (millis.empty()) {
      state.SkipWithError("no agent was heard from");
      continue;
    }
    std::sort(millis.begin(), millis.end());
    auto at = [&](double q) { return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["min_ms"] = millis.front();
    state.counters["turns"] = static_cast<double>(millis.size());
  }
}

}  // namespace

BENCHMARK(BM_SpawnToFirstProgress)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
