// Reading and writing the bot family's two long answers, a BotList of
// 1,000 bots and a PendingApprovals of 1,000 tool calls, against a plain
// Boost.JSON parse of the same text: the ratio is the cost of the typed
// records (enumerations, timestamps, free arguments kept sorted).
#include <benchmark/benchmark.h>

// Boost.JSON itself is compiled into the JSON layer
#include <boost/json/parse.hpp>
#include <string>

#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/envelope.h"

namespace {

using namespace corvanta::protocol;

std::string bot_list_frame(int n) {
  std::string bots;
  for (int i = 0; i < n; ++i) {
    if (i) bots += ',';
    bots += R"({"id":"bot-)" + std::to_string(i) +
            R"(","project_id":"proj-7","name":"Scout","engine":{"kind":"sidekick","version":"0.3.4"},)"
            R"("role":{"custom":"night watch"},"status":"running","cage_level":"process","health":null,)"
            R"("total_cost_usd":1.25,"total_tokens_used":48213,"last_active_at":"2025-03-01T09:30:00.250Z",)"
            R"("created_at":"2025-02-01T08:00:00Z","auto_start":false,"has_secrets":true,"enabled_skills_count":3,)"
            R"("network_mode":"allow_list","fs_mode":"scoped"})";
  }
  return R"({"id":"l-1","payload":{"type":"Response","kind":"BotList","data":{"bots":[)" + bots + "]}}}";
}

std::string approvals_frame(int n) {
  std::string calls;
  for (int i = 0; i < n; ++i) {
    if (i) calls += ',';
    calls += R"({"call_id":"call-)" + std::to_string(i) +
             R"(","bot_id":"bot-1","bot_name":"Scout","tool_name":"write_file",)"
             R"("args":{"path":"src/main.rs","content":"fn main() {}","mode":"overwrite"},)"
             R"("requested_at":"2025-03-01T10:00:00+02:00"})";
  }
  return R"({"id":"p-1","payload":{"type":"Response","kind":"PendingApprovals","data":{"approvals":[)" + calls + "]}}}";
}

std::string frame_of(int which) { return which == 0 ? bot_list_frame(1000) : approvals_frame(1000); }

void BM_ReadBotAnswer(benchmark::State& state) {
  const std::string text = frame_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = read_ws_message(text);
    if (!m.ok()) state.SkipWithError("frame does not read");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadBotAnswer)->Arg(0)->Arg(1);

void BM_WriteBotAnswer(benchmark::State& state) {
  const auto message = read_ws_message(frame_of(static_cast<int>(state.range(0)))).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = write_ws_message(message);
    bytes += text.value().size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteBotAnswer)->Arg(0)->Arg(1);

void BM_PlainParseBotAnswer(benchmark::State& state) {
  const std::string text = frame_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParseBotAnswer)->Arg(0)->Arg(1);

}  // namespace
