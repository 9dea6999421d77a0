#pragma once
// The Codex engine: the `codex` tool (or the older `openai` tool) as a
// child for one prompt, else one OpenAI chat-completions call through curl.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "corvanta/agent/executors/executor.h"

namespace corvanta::agent::executors::codex {

class CodexExecutor : public Executor {
 public:
  CodexExecutor(std::string model, std::uint64_t timeout_secs);

  std::string model_name;
  std::uint64_t timeout_secs = 86400;
  // OpenAI's chat-completions endpoint: the OPENAI_BASE_URL setting's host
  // (https://api.openai.com) followed by /v1/chat/completions.
  std::string api_url;
  // Set in the tool's environment over the daemon's (a key from
  // providers.json); OPENAI_API_KEY here is also the API route's key.
  std::map<std::string, std::string> environment;

  std::string name() const override;
  ExecutorType executor_type() const override;
  // The tool takes the prompt as an argument: one over 131,071 bytes fails
  // before the start. The API key goes to curl on its standard input.
  boost::asio::awaitable<ExecutionResult> execute(std::string prompt, std::optional<std::string> system_prompt,
                                                  std::optional<std::string> working_dir,
                                                  runtime::CancellationToken cancel) const override;
  bool is_available() const override;
  std::string availability_info() const override;
  std::string model() const override;
};

// The path `which` gives for "codex", else for "openai"; else ExecutorError
// "OpenAI/Codex CLI not found in PATH". Blocks on `which`.
std::string find_codex_cli();

// What the chat-completions answer of the API route holds (output and
// usage); throws ExecutorError "Failed to parse OpenAI API response: {}" or
// "OpenAI API error: {message}" for an error object.
ExecutionResult read_codex_api_answer(std::string_view body);

}  // namespace corvanta::agent::executors::codex
