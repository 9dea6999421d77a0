// The strict reader against a plain Boost.JSON parse of the same text (the
// baseline), and the writer against Boost.JSON's serializer.

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"

namespace {

// A frame-like document: many small records with strings, numbers and nesting.
std::string sample() {
  std::string out = R"({"id":"8d2f","payload":{"type":"Event","kind":"Batch","data":{"items":[)";
  for (int i = 0; i < 400; ++i) {
    // JSON allows no trailing comma, so the comma goes before every record except the first.
    if (i) out += ',';
    // In a raw string the backslashes stay in the text, so the parsers meet real escapes to
    // decode. std::to_string prints a double with six decimals: record 3 has index 111 and cost
    // 0.375000.
    out += R"({"session_id":"sess-)" + std::to_string(i) +
           R"(","chunk":"Some text with \"quotes\" and a line\nbreak","index":)" + std::to_string(i * 37) +
           R"(,"cost":)" + std::to_string(i * 0.125) +
           R"(,"done":false,"tags":["a","bb","ccc"],"meta":{"x":null,"y":-12}})";
  }
  // Closes, in order, the items array, data, payload and the outer object opened at the top.
  out += "]}}}";
  return out;
}

const std::string& text() {
  static const std::string t = sample();
  return t;
}

void BM_BoostJsonParse(benchmark::State& state) {
  // The parsed document is a temporary that dies within the iteration, so freeing the tree is
  // timed along with building it, here and in BM_CorvantaParse.
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_BoostJsonParse);

void BM_CorvantaParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corvanta::json::parse(text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_CorvantaParse);

void BM_BoostJsonSerialize(benchmark::State& state) {
  boost::json::value v = boost::json::parse(text());
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
}
BENCHMARK(BM_BoostJsonSerialize);

void BM_CorvantaWrite(benchmark::State& state) {
  // Parsed ahead of the loop so that only writing is timed. The result is dereferenced unchecked,
  // so sample() must stay text that the strict reader accepts.
  corvanta::json::Value v = *corvanta::json::parse(text());
  for (auto _ : state) benchmark::DoNotOptimize(corvanta::json::to_string(v));
}
BENCHMARK(BM_CorvantaWrite);

}  // namespace
