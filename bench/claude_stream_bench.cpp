// Reading a Claude CLI stream-json transcript into events: 10,000 lines of
// the tool's record kinds through CliStreamReader, against a bare parse of
// the same lines into the JSON value tree (the baseline). Items are lines.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvanta/agent/executors/claude/streaming.h"
#include "corvanta/json/parse.h"

namespace {

using corvanta::agent::executors::claude::CliStreamEvent;
using corvanta::agent::executors::claude::CliStreamReader;

// A long session: assistant text, thinking, tool calls and their results,
// usage, a few lines the reader skips, and the result line last.
std::vector<std::string> transcript(std::size_t lines) {
  // Whatever the count asked for, the list opens with the init record and closes with the result
  // record, so it never has fewer than two lines.
  std::vector<std::string> out;
  out.reserve(lines);
  out.push_back(
      R"({"type":"system","subtype":"init","session_id":"0b5e7c3a-4f0e-4c1b-9a57-7d7f2f6a1e42","model":"claude-sonnet-4-5","tools":["Read","Write","Bash"]})");
  // The spare one in the condition keeps a place for the result line: for 10,000 lines the loop
  // stops at 9,999 and adds 9,998 of them itself.
  for (std::size_t i = 0; out.size() + 1 < lines; ++i) {
    const std::string n = std::to_string(i);
    // The remainder picks the record kind, so the mix is the same on every run: in 9,998 turns
    // cases 0, 1 and 2 come 2,000 times each and the last two 1,999 times.
    switch (i % 5) {
      case 0:
        // In these raw strings \" and \n stay as two characters each, so the record is still one
        // line and the JSON reader has escapes to undo.
        out.push_back(
            R"({"type":"assistant","message":{"id":"msg_)" + n +
            R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"thinking","thinking":"Consider the file layout first.","signature":"c2ln"},{"type":"text","text":"Looking at step )" +
            n + R"( of the plan, with \"quotes\" and a line\nbreak."}],"stop_reason":null,"usage":{"input_tokens":)" +
            n + R"(,"output_tokens":42,"cache_read_input_tokens":1000}},"session_id":"0b5e7c3a"})");
        break;
      case 1:
        out.push_back(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_)" + n +
                      R"(","name":"Read","input":{"file_path":"src/module_)" + n +
                      R"(.cpp","limit":200,"offset":0}}]},"session_id":"0b5e7c3a"})");
        break;
      case 2:
        out.push_back(
            R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_)" + n +
            R"(","content":"     1\t#include <string>\n     2\tint main() { return 0; }\n"}]},"session_id":"0b5e7c3a"})");
        break;
      case 3:
        out.push_back(R"({"type":"system","subtype":"thinking_tokens","estimated_tokens":12,"session_id":"0b5e7c3a"})");
        break;
      default:
        out.push_back(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done with )" + n +
                      R"(."}],"usage":{"input_tokens":12,"output_tokens":30}}})");
        break;
    }
  }
  // The result must stay last, because the event benchmark leaves its loop at the first step other
  // than more.
  out.push_back(
      R"({"type":"result","subtype":"success","is_error":false,"result":"All done","duration_ms":81234,"usage":{"input_tokens":120000,"output_tokens":9000},"session_id":"0b5e7c3a"})");
  return out;
}

// Built on the first call and then shared, so both benchmarks read the very same strings.
const std::vector<std::string>& lines() {
  static const auto t = transcript(10'000);
  return t;
}

void BM_ParseLinesOnly(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : lines()) benchmark::DoNotOptimize(corvanta::json::parse(l));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_ParseLinesOnly)->Unit(benchmark::kMillisecond);

void BM_TranscriptToEvents(benchmark::State& state) {
  std::vector<CliStreamEvent> events;
  for (auto _ : state) {
    // A new reader for each pass, so the text checked below comes from this pass alone; the event
    // vector is only cleared and keeps its capacity from pass to pass.
    CliStreamReader reader;
    events.clear();
    for (const auto& l : lines()) {
      if (reader.read_line(l, events) != CliStreamReader::Step::more) break;
    }
    benchmark::DoNotOptimize(events.data());
    // Guards the figure: a reader that gave up early would otherwise look fast.
    if (reader.text().empty()) state.SkipWithError("no answer read");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_TranscriptToEvents)->Unit(benchmark::kMillisecond);

}  // namespace
