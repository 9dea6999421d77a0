// A bot's streamed answer through the real daemon: from the moment the
// stand-in Messages API has written the last byte of one text delta to the
// moment a WebSocket client holds the BotTextDelta that carries it. One
// session, one long answer of BOT_BENCH_DELTAS deltas (default 10,000),
// each sent only after the previous one arrived. Reported as p50 and p99 in
// microseconds. The client is the test kit's, which hands each frame from its
// own reading thread to the caller: that hop is part of the figure.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace {

namespace protocol = corvanta::protocol;
namespace testkit = corvanta::testkit;
using Clock = std::chrono::steady_clock;

int deltas() {
  const char* n = std::getenv("BOT_BENCH_DELTAS");
  return n ? std::max(1, std::atoi(n)) : 10'000;
}

std::string sse(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

void BM_ProviderDeltaToBotTextDelta(benchmark::State& state) {
  testkit::TempDir project;
  testkit::HttpServer api;
  const std::string registry = R"({"version":"1.0.0","projects":{"p-1":{"id":"p-1","name":"Bench","path":")" +
                               project.path().string() +
                               R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-02T00:00:00Z"}}})";
  testkit::Daemon::Options options;
  options.env["ANTHROPIC_BASE_URL"] = api.url();
  options.env["ANTHROPIC_API_KEY"] = "sk-ant-bench";
  auto d = testkit::Daemon::with_home_files({{".corvanta/project_registry.json", registry}}, options);
  auto ws = d->authenticated();
  d->request(*ws, "sub", "Subscribe", R"({"channels":[{"channel":"System"}]})");
  d->request(
      *ws, "create", "CreateBot",
      R"({"config":{"id":"b1","project_id":"p-1","name":"Bench","role":"builder","engine":{"kind":"sidekick"}}})");

  std::vector<double> micros;
  for (auto _ : state) {
    auto answer = api.stream("POST", "/v1/messages");
    d->request(*ws, "m", "SendBotMessage", R"({"bot_id":"b1","content":"talk"})");
    if (!answer->wait_open(std::chrono::seconds(30))) {
      state.SkipWithError("the bot never called the model");
      return;
    }
    answer->send(sse("message_start", R"({"type":"message_start","message":{"model":"claude-sonnet-4-5",)"
                                      R"("usage":{"input_tokens":5,"output_tokens":1}}})"));
    answer->send(sse("content_block_start",
                     R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
    const int count = deltas();
    micros.reserve(micros.size() + static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const std::string piece = "w" + std::to_string(i) + " ";
      answer->send(
          sse("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + piece + R"("}})"));
      const Clock::time_point sent = answer->last_written_at();
      for (;;) {
        auto m = d->next_event(*ws, std::chrono::seconds(30));
        if (!m) {
          state.SkipWithError("a delta never arrived");
          return;
        }
        const auto& e = std::get<protocol::WsEvent>(m->payload);
        const auto* delta = e.data.get_if<protocol::BotTextDeltaData>();
        if (delta != nullptr && delta->content == piece) {
          micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
          break;
        }
      }
    }
    answer->send(sse("content_block_stop", R"({"type":"content_block_stop","index":0})"));
    answer->send(sse("message_delta",
                     R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})"));
    answer->send(sse("message_stop", R"({"type":"message_stop"})"));
    answer->close();
    // the turn's whole message closes it before the next one starts
    while (auto m = d->next_event(*ws, std::chrono::seconds(30))) {
      if (std::get<protocol::WsEvent>(m->payload).kind == protocol::EventKind::BotMessage) break;
    }
  }
  if (micros.empty()) {
    state.SkipWithError("no delta arrived");
    return;
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["deltas"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_ProviderDeltaToBotTextDelta)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
