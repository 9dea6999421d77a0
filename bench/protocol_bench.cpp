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
         R"("data":{"session_id":"s-42","content":")" + content + R"("}}})";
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
