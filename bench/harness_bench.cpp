// The harness's per-call costs on a long run: the request body each adapter
// builds from a 2,000-message conversation (against a deep copy of the same
// conversation, the least any call costs), and trimming after every append
// of those 2,000 messages (against the appends alone).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvanta/agent/harness/adapters/providers.h"
#include "corvanta/agent/harness/conversation.h"

namespace {

using namespace corvanta::agent::harness;
namespace json = corvanta::json;

constexpr int kMessages = 2000;

// A run's messages in its usual rhythm: the user asks, the model calls a
// tool, the result comes back, the model answers.
std::vector<ConversationMessage> run_messages(int n) {
  std::vector<ConversationMessage> out;
  out.reserve(static_cast<std::size_t>(n));
  const std::string ask(240, 'q');
  const std::string result(900, 'r');
  const std::string answer(360, 'a');
  for (int i = 0; out.size() < static_cast<std::size_t>(n); ++i) {
    const std::string id = "call_" + std::to_string(i);
    out.push_back(user_text_message(ask + std::to_string(i)));
    if (out.size() == static_cast<std::size_t>(n)) break;
    out.push_back(assistant_message(
        "Reading the file.", {{id, "read_file", json::Object{{"path", "src/file_" + std::to_string(i) + ".rs"}}, {}}}));
    if (out.size() == static_cast<std::size_t>(n)) break;
    out.push_back(tool_message({id, result, i % 7 == 0}));
    if (out.size() == static_cast<std::size_t>(n)) break;
    out.push_back(assistant_message(answer, {}));
  }
  return out;
}

Conversation full_conversation() {
  Conversation c(0);
  c.with_system_prompt(std::string(4000, 's'));
  for (auto& m : run_messages(kMessages)) c.push(std::move(m));
  return c;
}

std::vector<ToolSpec> run_tools() {
  std::vector<ToolSpec> tools;
  for (int i = 0; i < 12; ++i) {
    ToolSpec t{"tool_" + std::to_string(i), "Does step " + std::to_string(i) + " of the work", {}, std::nullopt};
    t.input_schema.properties["path"] = {ParamType::String, "Path of the file", {}, {}, {}};
    t.input_schema.properties["limit"] = {ParamType::Integer, "Most lines to read", {}, {}, {}};
    t.input_schema.required = {"path"};
    tools.push_back(std::move(t));
  }
  tools.back().cache_control = "ephemeral";
  return tools;
}

void BM_CopyConversation(benchmark::State& state) {
  const Conversation c = full_conversation();
  for (auto _ : state) {
    Conversation copy = c;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyConversation)->Unit(benchmark::kMicrosecond);

void BM_AnthropicRequestBody(benchmark::State& state) {
  const Conversation c = full_conversation();
  const auto tools = run_tools();
  adapters::anthropic::Settings s;
  s.model = "claude-sonnet-4-20250514";
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = adapters::anthropic::request_body(s, c, tools);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AnthropicRequestBody)->Unit(benchmark::kMicrosecond);

void BM_ChatCompletionsRequestBody(benchmark::State& state) {
  const Conversation c = full_conversation();
  const auto tools = run_tools();
  adapters::openai_compat::Settings s;
  s.name = "OpenAI API";
  s.model = "gpt-4o";
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = adapters::openai_compat::request_body(s, c, tools);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ChatCompletionsRequestBody)->Unit(benchmark::kMicrosecond);

// 2,000 appends; with a budget of about a third of what they add up to, the
// later appends each trim the oldest turns.
void append_all(benchmark::State& state, bool trim) {
  const std::vector<ConversationMessage> messages = run_messages(kMessages);
  std::uint64_t sum = 0;
  for (const auto& m : messages) sum += m.token_estimate;
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ConversationMessage> batch = messages;
    Conversation c(sum / 3);
    c.with_system_prompt(std::string(4000, 's'));
    state.ResumeTiming();
    for (auto& m : batch) {
      c.push(std::move(m));
      if (trim) c.trim_to_budget();
    }
    kept = c.messages.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["kept"] = static_cast<double>(kept);
}

void BM_AppendOnly(benchmark::State& state) { append_all(state, false); }
BENCHMARK(BM_AppendOnly)->Unit(benchmark::kMicrosecond);

void BM_AppendAndTrim(benchmark::State& state) { append_all(state, true); }
BENCHMARK(BM_AppendAndTrim)->Unit(benchmark::kMicrosecond);

}  // namespace
