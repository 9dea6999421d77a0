#pragma once
// Agent executors: one prompt through one engine (a model command-line tool
// run as a child, or a provider's HTTP API), answering the text, the token
// counts and the elapsed time.
//
//   auto exec = executors::create_executor(ExecutorType::Gemini, executors::default_executor_config());
//   ExecutionResult r = co_await exec->execute(prompt, std::nullopt, project_dir, token);
//
// Every run can be stopped through the caller's token, never outlives the
// awaiting coroutine (its children die with it) and puts no prompt or key on
// a command line.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvanta/agent/executors/config.h"
#include "corvanta/agent/executors/executor_type.h"
#include "corvanta/runtime/cancellation.h"

namespace corvanta::agent::executors {

struct ExecutionUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> cache_creation_tokens;
  friend bool operator==(const ExecutionUsage&, const ExecutionUsage&) = default;
};

struct ExecutionResult {
  std::string output;
  std::optional<ExecutionUsage> usage;
  // From the start of the run to the answer, on the monotonic clock.
  std::uint64_t duration_ms = 0;
  // What the run cost as the engine itself reported it (the Claude CLI's
  // total in US dollars); none when it reported no cost.
  std::optional<double> cost_usd;
};

// Why a run or an availability check failed, in one human-readable message.
class ExecutorError : public std::runtime_error {
 public:
  enum class Reason : std::uint8_t {
    failed,     // the engine refused, failed or could not be reached
    cancelled,  // the caller's token fired; the run's children are gone
  };
  explicit ExecutorError(const std::string& message, Reason reason = Reason::failed)
      : std::runtime_error(message), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }
  bool cancelled() const noexcept { return reason_ == Reason::cancelled; }

 private:
  Reason reason_;
};

// The failure of an answer that holds no text: "{engine} answered with no
// content", and in parentheses why when the answer says (a block reason, a
// finish reason). An empty answer is never a reply.
ExecutorError no_content(std::string_view engine, std::string_view why = {});

// One engine. Built once, never changed afterwards: concurrent runs on one
// executor do not interfere.
class Executor {
 public:
  virtual ~Executor() = default;

  // The executor's own name ("Claude CLI", "OpenAI/Codex", "Gemini", ...).
  virtual std::string name() const = 0;
  // The engine it serves.
  virtual ExecutorType executor_type() const = 0;
  // Runs one prompt (in working_dir when given); throws ExecutorError with the engine's message, or cancelled once the token fires.
  virtual boost::asio::awaitable<ExecutionResult> execute(std::string prompt, std::optional<std::string> system_prompt,
                                                          std::optional<std::string> working_dir,
                                                          runtime::CancellationToken cancel) const = 0;
  // Whether the engine can run here; blocks briefly on lookups (call it from the blocking pool).
  virtual bool is_available() const = 0;
  // What the engine would use ("CLI: /usr/bin/gemini"); throws ExecutorError saying what is missing.
  virtual std::string availability_info() const = 0;
  // The model the engine runs.
  virtual std::string model() const = 0;
};

// The executor of an engine, built from the configuration and the process
// environment as it is now (keys are read at each call; a missing key gives
// an executor that reports itself not available). Throws ExecutorError only
// for an engine whose executor this build does not have.
std::unique_ptr<Executor> create_executor(ExecutorType type, const ExecutorConfig& config);

// The value of the environment variable `name` when it is set, valid UTF-8
// and not empty; else the same for `alternate`; else nullopt.
std::optional<std::string> read_api_key_env(std::string_view name,
                                            std::optional<std::string_view> alternate = std::nullopt);

// A host setting: the variable's value (valid UTF-8, not empty) without
// trailing "/", else `fallback`. Executors read their endpoints' hosts
// through it (OPENAI_BASE_URL, GEMINI_BASE_URL, OLLAMA_BASE_URL, ...).
std::string base_url_setting(std::string_view variable, std::string_view fallback);

// The chat URL of the maker's gateway for a configuration: "{base}/v1/{path}"
// with the path "google/v1/generateContent" for the provider "google",
// "anthropic/v1/messages" for "anthropic", else "{provider}/v1/chat/completions"
// (provider "openai" when absent, compared exactly). The base is
// gateway_base_url, else the CORVANTA_GATEWAY_URL setting.
std::string gateway_chat_url(const ExecutorConfig& config);

}  // namespace corvanta::agent::executors
