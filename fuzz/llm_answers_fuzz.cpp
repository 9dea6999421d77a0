// Any answer or stream of the model providers reads without a fault in the
// sidekick's client: a whole body as an Anthropic and as an OpenAI-style
// answer, and each line as the payload of one streamed event, fed to both
// stream readers, whose tool calls are assembled from the pieces. Every
// stream ends with exactly one Done, its last event; each assembled tool
// call has a name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "corvanta/json/parse.h"
#include "corvanta/sidekick/llm_client.h"
#include "fuzz_check.h"

namespace {

using namespace corvanta;
using namespace corvanta::sidekick::llm_client;

void check_ending(const std::vector<LlmStreamEvent>& events) {
  fuzz::check(!events.empty() && std::holds_alternative<stream_event::Done>(events.back()), "a stream ends with Done");
  std::size_t done = 0;
  for (const LlmStreamEvent& e : events) {
    if (std::holds_alternative<stream_event::Done>(e)) ++done;
    if (const auto* call = std::get_if<ToolUseBlock>(&e)) (void)call->input;
  }
  fuzz::check(done == 1, "one Done a stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);

  if (auto doc = json::parse(input)) {
    const LlmResponse anthropic = parse_anthropic_response(*doc);
    (void)anthropic.text();
    const auto openai = parse_openai_response(*doc, "m");
    if (const auto* r = std::get_if<LlmResponse>(&openai)) {
      (void)r->text();
      fuzz::check(r->model == "m", "the request's model");
    }
  }
  (void)parse_retry_after(input);
  (void)parse_stop_reason(input);

  AnthropicStreamReader anthropic;
  OpenAiStreamReader openai;
  std::vector<LlmStreamEvent> from_anthropic, from_openai;
  for (std::size_t at = 0; at <= input.size();) {
    const auto nl = input.find('\n', at);
    std::string_view line = input.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.starts_with("data: ")) line.remove_prefix(6);
    if (auto payload = json::parse(line)) {
      for (auto& e : anthropic.feed(*payload)) from_anthropic.push_back(std::move(e));
      for (auto& e : openai.feed(*payload)) from_openai.push_back(std::move(e));
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  for (auto& e : anthropic.finish("m")) from_anthropic.push_back(std::move(e));
  for (auto& e : openai.finish("m")) from_openai.push_back(std::move(e));
  check_ending(from_anthropic);
  check_ending(from_openai);
  for (const LlmStreamEvent& e : from_openai)
    if (const auto* call = std::get_if<ToolUseBlock>(&e))
      fuzz::check(!call->name.empty(), "an assembled call has a name");
  return 0;
}
