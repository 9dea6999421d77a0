// The task-record writer (500 tasks, each with history, a gate, hand-overs
// and paths) against the generic JSON writer writing the same documents as
// value trees (the baseline): the record writer checks every path and
// formats every time, the baseline only copies texts.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvanta/agent/task_tracker/task.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"

namespace {

namespace tt = corvanta::agent::task_tracker;

// Turns 500 filled task records into JSON in two ways and times each. The records are made once
// and kept in a static, so both benchmarks work on the same data. The baseline gets its value
// trees by parsing what the record writer gave, which ties its input to the writer it is compared
// with.
std::vector<tt::Task> tasks() {
  std::vector<tt::Task> out;
  for (int i = 0; i < 500; ++i) {
    tt::Task t = tt::new_task();
    t.title = "Task " + std::to_string(i);
    // The quotes and the line break must be escaped in JSON, so the text cannot be copied through
    // unchanged.
    t.description = "Move the parser onto the \"new\" reader\nand test it";
    t.depends_on = {"a", "b"};
    t.files_to_work_on = {"src/parser.cpp", "src/reader.cpp"};
    t.modified_files = {"src/parser.cpp"};
    // This event has no statuses and no note, while the next one has both statuses and a note, so
    // the writer meets the empty and the filled form in each record.
    t.history.push_back({"h", t.created_at, {tt::TaskEventType::Kind::Created}, std::nullopt, "user"});
    t.history.push_back({"h2",
                         t.created_at,
                         {.kind = tt::TaskEventType::Kind::StatusChanged,
                          .from_status = tt::TaskStatus::Pending,
                          .to_status = tt::TaskStatus::InProgress},
                         "started",
                         "agent"});
    t.quality_assurance.quality_gates.push_back(
        {"g", "unit", {tt::QualityGateType::Kind::UnitTests, ""}, true, true, t.created_at, std::nullopt});
    t.handover_log.push_back({"x",
                              t.created_at,
                              1,
                              "agent-1",
                              tt::HandoverType::Complete,
                              "context",
                              {"a.cpp"},
                              "done",
                              std::nullopt,
                              1200,
                              "anthropic/claude"});
    out.push_back(std::move(t));
  }
  return out;
}

const std::vector<tt::Task>& sample() {
  static const std::vector<tt::Task> t = tasks();
  return t;
}

void BM_GenericWriterBaseline(benchmark::State& state) {
  std::vector<corvanta::json::Value> values;
  // Done before the timed loop, so only to_string and the joining of the texts are measured. A
  // field added to write_task_json reaches this baseline too.
  for (const auto& t : sample()) values.push_back(*corvanta::json::parse(tt::write_task_json(t)));
  for (auto _ : state) {
    std::string out;
    for (const auto& v : values) out += corvanta::json::to_string(v, false);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GenericWriterBaseline);

void BM_TaskRecordWriter(benchmark::State& state) {
  for (auto _ : state) {
    // A new string for each pass, as in the baseline, so both pay for growing it from empty.
    std::string out;
    for (const auto& t : sample()) out += tt::write_task_json(t);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TaskRecordWriter);

}  // namespace
