#pragma once
// The Ollama engine: the local Ollama server's generate API through curl
// when it answers, else the prompt piped into `ollama run`.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvanta/agent/executors/executor.h"

namespace corvanta::agent::executors::ollama {

class OllamaExecutor : public Executor {
 public:
  // base_url without a trailing "/".
  OllamaExecutor(std::string model, std::string base_url, std::uint64_t timeout_secs);

  std::string model_name;
  std::string base_url;
  std::uint64_t timeout_secs = 86400;

  std::string name() const override;
  ExecutorType executor_type() const override;
  // The server when its probe answers 200, else the tool with the text on
  // its standard input.
  boost::asio::awaitable<ExecutionResult> execute(std::string prompt, std::optional<std::string> system_prompt,
                                                  std::optional<std::string> working_dir,
                                                  runtime::CancellationToken cancel) const override;
  bool is_available() const override;
  std::string availability_info() const override;
  std::string model() const override;
};

// `which ollama`'s path, or ExecutorError "Failed to check for Ollama CLI:
// {}" / "Ollama CLI not found in PATH". Blocks on `which`.
std::string find_ollama_cli();

// Whether GET {base_url}/api/tags answers 200 within 10 s. Blocks on curl.
bool ollama_server_running(const OllamaExecutor& executor);

// What a generate answer holds; throws ExecutorError "Failed to parse
// Ollama API response: {}" or "Ollama API error: {error as JSON}".
ExecutionResult read_ollama_answer(std::string_view body);

}  // namespace corvanta::agent::executors::ollama
