// Any 2xx body reads without a fault as the answer of every API engine of
// the executors (the chat-completions family, Anthropic's Messages, GLM,
// MiniMax in both styles, Codex's API route, Gemini's API, Ollama), or is
// refused with ExecutorError.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "corvanta/agent/executors/api_executors.h"
#include "corvanta/agent/executors/codex.h"
#include "corvanta/agent/executors/executor.h"
#include "corvanta/agent/executors/gemini.h"
#include "corvanta/agent/executors/ollama.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ex = corvanta::agent::executors;
  const std::string_view input = corvanta::fuzz::text_of(data, size);
  const std::function<ex::ExecutionResult(std::string_view)> readers[] = {
      [](std::string_view b) { return ex::read_openai_compat_answer(b, "OpenAI"); },
      ex::read_anthropic_api_answer,
      ex::read_glm_answer,
      [](std::string_view b) { return ex::read_minimax_answer(b, true); },
      [](std::string_view b) { return ex::read_minimax_answer(b, false); },
      ex::codex::read_codex_api_answer,
      ex::gemini::read_gemini_api_answer,
      ex::ollama::read_ollama_answer,
  };
  for (const auto& read : readers) {
    try {
      (void)read(input);
    } catch (const ex::ExecutorError& e) {
      corvanta::fuzz::check(*e.what() != '\0', "a refusal says why");
    }
  }
  return 0;
}
