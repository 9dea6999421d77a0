#pragma once
// The Gemini engine: the `gemini` tool as a child for one prompt (JSON
// output, no confirmations), else one generateContent call through curl.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/agent/executors/executor.h"

namespace corvanta::agent::executors::gemini {

class GeminiExecutor : public Executor {
 public:
  GeminiExecutor(std::string model, std::uint64_t timeout_secs);

  std::string model_name;
  std::uint64_t timeout_secs = 86400;
  // Google's REST host: the GEMINI_BASE_URL setting
  // (https://generativelanguage.googleapis.com).
  std::string api_base_url;
  // Set in the tool's environment over the daemon's (a key from
  // providers.json); a non-empty GOOGLE_API_KEY or GEMINI_API_KEY here is
  // also the API route's key, before the daemon's, and makes the engine
  // available without the tool.
  std::map<std::string, std::string> environment;

  std::string name() const override;
  ExecutorType executor_type() const override;
  // The tool takes the prompt as an argument: one over 131,071 bytes fails
  // before the start. The key-bearing URL goes to curl on its standard input.
  boost::asio::awaitable<ExecutionResult> execute(std::string prompt, std::optional<std::string> system_prompt,
                                                  std::optional<std::string> working_dir,
                                                  runtime::CancellationToken cancel) const override;
  bool is_available() const override;
  std::string availability_info() const override;
  std::string model() const override;
};

// `which gemini`, else the first existing of the well-known paths (those
// under HOME only when it is known); else ExecutorError "Gemini CLI not
// found (install: npm install -g @google/gemini-cli)". Blocks on `which`.
std::string find_gemini_cli();

// GOOGLE_API_KEY or GEMINI_API_KEY is set (an empty value counts).
bool has_gemini_api_key();

// What the tool's JSON output (stdout) answers: the text and the usage of
// its statistics; throws ExecutorError "Gemini error: {}" for an error
// object, and no_content for an answer without text. Output that is no
// JSON is the answer as it stands.
ExecutionResult read_gemini_cli_output(std::string_view stdout_text);

// What a generateContent answer holds; throws ExecutorError "Failed to parse
// Gemini API response: {}" or "Gemini API error: {}", and no_content for an
// answer without text: "Gemini API answered with no content (prompt
// blocked: SAFETY)" with no candidate, "(finish reason: …)" with one
// without text.
ExecutionResult read_gemini_api_answer(std::string_view body);

}  // namespace corvanta::agent::executors::gemini
