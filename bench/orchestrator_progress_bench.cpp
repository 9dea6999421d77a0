// A streaming turn's Claude CLI road: 10,000 stream-json lines through the
// stream reader and on into the turn's progress records (blocked-tool
// checks, sub-agent notes, previews), against reading the same lines into
// events only (the baseline). Items are lines.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvanta/agent/chat_orchestrator/cli_progress.h"
#include "corvanta/agent/chat_orchestrator/cli_tools.h"
#include "corvanta/agent/chat_orchestrator/run_state.h"

namespace {

namespace orch = corvanta::agent::chat_orchestrator;
using corvanta::agent::executors::claude::CliStreamEvent;
using corvanta::agent::executors::claude::CliStreamReader;

// Text with usage, tool calls of the CLI's own tools (a blocked Read, an
// allowed Task delegating to a sub-agent) and their results, skipped system
// lines, and the result line last.
std::vector<std::string> transcript(std::size_t lines) {
  std::vector<std::string> out;
  out.reserve(lines);
  out.push_back(R"({"type":"system","subtype":"init","session_id":"0b5e7c3a","model":"claude-sonnet-4-5"})");
  // Stops one short to leave room for the result line. For 10,000 lines that is the init line,
  // 9,998 lines from here and the result line; the last i is 9997, a Read call (9997 % 6 is 1)
  // that gets no result.
  for (std::size_t i = 0; out.size() + 1 < lines; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 6) {
      case 0:
        out.push_back(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Looking at step )" + n +
                      R"( of the plan."}],"usage":{"input_tokens":)" + n + R"(,"output_tokens":42}}})");
        break;
      case 1:
        out.push_back(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_)" + n +
                      R"(","name":"Read","input":{"file_path":"src/module_)" + n + R"(.cpp"}}]}})");
        break;
      case 2:
        // Answers the call made one step earlier, so the id is built from i - 1: at i = 8 it is
        // toolu_7, the Read of step 7. The order of the cases must keep each result right after
        // its call.
        out.push_back(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_)" +
                      std::to_string(i - 1) +
                      R"(","content":"     1\t#include <string>\n     2\tint main() { return 0; }\n"}]}})");
        break;
      case 3:
        out.push_back(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_)" + n +
                      R"(","name":"Task","input":{"description":"Fix module )" + n +
                      R"(","prompt":"Make the tests pass","subagent_type":"coder"}}]}})");
        break;
      case 4:
        // Pairs with the Task call of the step before in the same way: step 4 answers toolu_3.
        out.push_back(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_)" +
                      std::to_string(i - 1) + R"(","content":"All 12 tests pass now."}]}})");
        break;
      default: out.push_back(R"({"type":"system","subtype":"thinking_tokens","estimated_tokens":12})"); break;
    }
  }
  // Has to come last, since both benchmarks leave their loop as soon as the reader returns a step
  // other than more.
  out.push_back(
      R"({"type":"result","subtype":"success","is_error":false,"result":"All done","usage":{"input_tokens":120000,"output_tokens":9000}})");
  return out;
}

const std::vector<std::string>& lines() {
  static const auto t = transcript(10'000);
  return t;
}

void BM_TranscriptToEvents(benchmark::State& state) {
  std::vector<CliStreamEvent> events;
  for (auto _ : state) {
    // A new reader for each pass, so that nothing carries over from the transcript's end to its
    // next start. The events vector lives outside the loop and keeps its capacity, so later passes
    // need not grow it again.
    CliStreamReader reader;
    events.clear();
    for (const auto& l : lines()) {
      if (reader.read_line(l, events) != CliStreamReader::Step::more) break;
    }
    benchmark::DoNotOptimize(events.data());
  }
  // Counts the whole transcript for every pass, so the rate holds only while the reader goes on to
  // the last line.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_TranscriptToEvents)->Unit(benchmark::kMillisecond);

void BM_TranscriptToProgressRecords(benchmark::State& state) {
  // Worked out once, ahead of the loop, since the set is the same for every pass.
  const auto blocked = orch::cli_tool_names(orch::orchestrator_blocked_tools());
  std::vector<CliStreamEvent> events;
  std::vector<corvanta::agent::harness::AgentProgressEvent> records;
  std::vector<orch::SubAgentNote> notes;
  std::size_t total = 0;
  for (auto _ : state) {
    CliStreamReader reader;
    // Made anew together with the reader, so each pass sees the tool calls and their ids for the
    // first time.
    orch::CliProgress progress(blocked);
    total = 0;
    for (const auto& l : lines()) {
      // Cleared for every line, unlike in the baseline: the loop below handles all that is in the
      // vector, so events left from earlier lines would be turned into records again.
      events.clear();
      // The step is kept and tested only after the events are handled, so those of the final line
      // still reach progress before the loop ends.
      const auto step = reader.read_line(l, events);
      for (const auto& e : events) {
        records.clear();
        notes.clear();
        progress.on_event(e, records, notes);
        total += records.size();
        benchmark::DoNotOptimize(records.data());
      }
      if (step != CliStreamReader::Step::more) break;
    }
  }
  // total restarts at zero in each pass, so this is the last pass's count. Zero would mean that no
  // event became a record and the timing says nothing about that work, so the run is reported as
  // an error.
  if (total == 0) state.SkipWithError("no progress records");
  state.counters["records_per_pass"] = static_cast<double>(total);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_TranscriptToProgressRecords)->Unit(benchmark::kMillisecond);

}  // namespace
