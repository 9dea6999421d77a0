// Reading frames against a plain Boost.JSON parse of the same text (the
// ratio is the cost of the envelope's rules and typed records), and the
// variant name lookup over every request name.
#include <benchmark/benchmark.h>

// Boost.JSON itself is compiled into the JSON layer
#include <boost/json/parse.hpp>
#include <string>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"

namespace {

using namespace corvanta::protocol;

// A SendChatMessage frame of about `size` bytes.
std::string chat_frame(std::size_t size) {
  std::string content;
  while (content.size() + 120 < size) content += "Please refactor the parser and add tests. \\n";
  return R"({"id":"5d1c4b0e-8f2a-4c3b-9d7e-2a6b1c0f9e11","payload":{"type":"Request","kind":"SendChatMessage",)"
         R"("data":{"session_id":"s-42","role":"user","content":")" +
         content + R"("}}})";
}

void BM_ReadWsMessage(benchmark::State& state) {
  const std::string text = chat_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto m = read_ws_message(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadWsMessage)->Arg(1024)->Arg(1 << 20);

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string text = chat_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonParse)->Arg(1024)->Arg(1 << 20);

// Writing a frame back: the data of a chat message, and a
// response whose data is a record with nested records.
void BM_WriteWsMessage(benchmark::State& state) {
  const auto message = read_ws_message(chat_frame(static_cast<std::size_t>(state.range(0)))).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = write_ws_message(message);
    bytes += text.value().size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteWsMessage)->Arg(1024)->Arg(1 << 20);

// A CompareResult of `n` model results: a record holding a list of records.
std::string compare_frame(int n) {
  std::string results;
  for (int i = 0; i < n; ++i) {
    if (i) results += ',';
    results += R"({"provider":"anthropic","model":"claude","content":"The parser reads the frame once.",)"
               R"("cost_usd":0.0125,"latency_ms":840,"token_count":312})";
  }
  return R"({"id":"c-1","payload":{"type":"Response","kind":"CompareResult","data":{"comparison_id":"cmp-7",)"
         R"("results":[)" +
         results + "]}}}";
}

void BM_ReadTypedRecord(benchmark::State& state) {
  const std::string text = compare_frame(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = read_ws_message(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTypedRecord)->Arg(4)->Arg(256);

void BM_WriteTypedRecord(benchmark::State& state) {
  const auto message = read_ws_message(compare_frame(static_cast<int>(state.range(0)))).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = write_ws_message(message);
    bytes += text.value().size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteTypedRecord)->Arg(4)->Arg(256);

// What sending an event to every connection and keeping it for replay costs
// per copy, and what handing a message on costs.
void BM_CopyMessage(benchmark::State& state) {
  const auto message = read_ws_message(compare_frame(static_cast<int>(state.range(0)))).value();
  for (auto _ : state) {
    WsMessage copy = message;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyMessage)->Arg(4)->Arg(256);

void BM_MoveMessage(benchmark::State& state) {
  auto message = read_ws_message(compare_frame(4)).value();
  for (auto _ : state) {
    WsMessage moved = std::move(message);
    benchmark::DoNotOptimize(moved);
    message = std::move(moved);
  }
}
BENCHMARK(BM_MoveMessage);

// Every request name, looked up by length and bytes; allocates nothing.
void BM_FindRequestKind(benchmark::State& state) {
  const auto names = request_variant_names();
  for (auto _ : state) {
    for (auto name : names) {
      auto k = find_request_kind(name);
      benchmark::DoNotOptimize(k);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_FindRequestKind);

}  // namespace
