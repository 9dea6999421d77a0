// A QuickChat round trip through the real daemon (WebSocket request, the
// router's blocking pool, the gateway client's POST, the answer read back)
// against a direct POST of the same body to the same local gateway; the
// `ratio` counter is the daemon's time per call over the direct one.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "corvanta/http/client.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"

namespace {

namespace testkit = corvanta::testkit;
using Clock = std::chrono::steady_clock;

constexpr const char* kBody =
    R"({"max_tokens":1024,"messages":[{"content":"Summarise this repository in one line.","role":"user"}],)"
    R"("model":"claude-sonnet-4-20250514"})";

void BM_QuickChatThroughDaemonAgainstDirectPost(benchmark::State& state) {
  testkit::HttpServer gateway;
  gateway.route("POST", "/v1/anthropic/v1/messages",
                testkit::HttpResponse::json(
                    200, R"({"model":"claude-sonnet-4-20250514","content":[{"type":"text","text":"A workbench."}]})"));
  testkit::Daemon d({{}, {{"CORVANTA_GATEWAY_URL", gateway.url()}, {"CORVANTA_GATEWAY_TOKEN", "bench-key"}}});
  auto ws = d.authenticated();
  const corvanta::http::Client client;
  const std::string url = gateway.url() + "/v1/anthropic/v1/messages";
  const std::string request =
      testkit::ws_request("q", "QuickChat", R"({"prompt":"Summarise this repository in one line."})");

  Clock::duration through_daemon{}, direct{};
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    ws->send_text(request);
    // events of the connection may come first
    auto answer = ws->receive(std::chrono::seconds(20));
    while (answer && answer->find(R"("id":"q")") == std::string::npos) answer = ws->receive(std::chrono::seconds(20));
    through_daemon += Clock::now() - start;
    if (!answer || answer->find("\"Data\"") == std::string::npos) {
      state.SkipWithError("QuickChat was not answered with Data");
      break;
    }
    start = Clock::now();
    auto response = client.post(url).header("authorization", "Bearer bench-key").json(kBody).send();
    direct += Clock::now() - start;
    benchmark::DoNotOptimize(response.body);
    ++calls;
  }
  if (calls == 0) return;
  const auto us = [&](Clock::duration t) { return std::chrono::duration<double, std::micro>(t).count() / calls; };
  state.counters["daemon_us"] = us(through_daemon);
  state.counters["direct_us"] = us(direct);
  state.counters["ratio"] = us(through_daemon) / us(direct);
}
BENCHMARK(BM_QuickChatThroughDaemonAgainstDirectPost)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
