#pragma once
// ModelProvider: the harness's one interface to a model. The agent loop hands
// it a conversation and its tools and gets one typed answer back, whichever
// back end (the Anthropic messages API, a chat-completions API, a model
// command-line tool behind an executor) answers.
//
//   auto provider = create_model_provider(ExecutorType::AnthropicApi, config);
//   if (!provider->is_available()) ... report it
//   Conversation conv(provider->capabilities().context_window);
//   CompletionOutcome r = co_await provider->complete(conv, tools, cancel);
//
// Providers are built once and never change; any number of calls may run on
// one at once. A missing key is not a build error: is_available() says so,
// and complete() fails with the back end's missing-key message.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvanta/agent/executors/config.h"
#include "corvanta/agent/executors/executor.h"
#include "corvanta/agent/executors/executor_type.h"
#include "corvanta/agent/harness/conversation.h"
#include "corvanta/agent/harness/tool_format.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::agent::harness {

using executors::ExecutorType;

struct ModelCapabilities {
  // Callers size their conversation's token budget with it.
  std::uint64_t context_window = 0;
  // What the back end can do; reported, not consulted by the loop.
  bool supports_tools = false;      // asks for tools, or runs its own
  bool supports_streaming = false;  // has a streaming form of its own
  bool supports_vision = false;     // takes images (the HTTP adapters skip them)
  bool supports_thinking = false;   // answers with reasoning beside the text
};

// A completion or the message of the error that prevented it.
class CompletionOutcome {
 public:
  CompletionOutcome() = default;  // a failure without a message, until assigned
  CompletionOutcome(CompletionResponse response) : response_(std::move(response)) {}
  static CompletionOutcome failure(std::string message) { return CompletionOutcome(std::move(message)); }
  bool ok() const { return response_.has_value(); }
  const CompletionResponse& response() const { return *response_; }
  CompletionResponse& response() { return *response_; }
  // Empty on success. Never holds a key.
  const std::string& error() const { return error_; }

 private:
  explicit CompletionOutcome(std::string message) : error_(std::move(message)) {}
  std::optional<CompletionResponse> response_;
  std::string error_;
};

// One event of stream().
struct ProviderStreamEvent {
  enum class Kind : std::uint8_t {
    MessageStart,
    TextDelta,
    ToolUseStart,
    ToolInputDelta,
    ToolUseEnd,
    MessageEnd,
    Error
  };
  Kind kind = Kind::MessageStart;
  std::optional<std::string> model;      // MessageStart
  std::string text;                      // TextDelta; Error: the message
  std::string id;                        // ToolUse*, ToolInputDelta
  std::string name;                      // ToolUseStart
  std::string json;                      // ToolInputDelta: the whole input, compact
  std::optional<CompletionUsage> usage;  // MessageEnd
  CompletionStopReason stop_reason;      // MessageEnd
};

class ModelProvider : public std::enable_shared_from_this<ModelProvider> {
 public:
  virtual ~ModelProvider() = default;

  // Display name of the back end.
  virtual std::string name() const = 0;
  virtual ExecutorType provider_type() const = 0;
  // The model requests use.
  virtual std::string model() const = 0;
  virtual ModelCapabilities capabilities() const = 0;
  // Whether it has what a request needs (a key, an address, the tool).
  virtual bool is_available() const = 0;
  // One model call. Reads the conversation's messages and system prompt;
  // both arguments must outlive the await. The token ends the call at once
  // (the outcome is then a failure).
  virtual boost::asio::awaitable<CompletionOutcome> complete(const Conversation& conversation,
                                                             const std::vector<ToolSpec>& tools,
                                                             runtime::CancellationToken cancel) const = 0;
  // Whether complete() itself ends as soon as its token fires, whatever it
  // waits for (a provider API call, whose transfer stops at once). The agent
  // loop then awaits the call directly instead of racing it against the
  // token, which would cost every answer a hand-over to another thread.
  virtual bool ends_when_cancelled() const { return false; }
  // complete() as events; see stream_from_complete.
  virtual boost::asio::awaitable<runtime::QueueReceiver<ProviderStreamEvent>> stream(
      Conversation conversation, std::vector<ToolSpec> tools, runtime::CancellationToken cancel) const;
};

// Hands back the receiving end at once, then runs the provider's complete()
// on the caller's executor and queues MessageStart, TextDelta (when there is
// text), ToolUseStart / ToolInputDelta / ToolUseEnd per call, MessageEnd; or
// one Error. The queue is unbounded, so no answer can fill it before anyone
// reads. Dropping the receiver does not stop the call; the token does.
boost::asio::awaitable<runtime::QueueReceiver<ProviderStreamEvent>> stream_from_complete(
    std::shared_ptr<const ModelProvider> provider, Conversation conversation, std::vector<ToolSpec> tools,
    runtime::CancellationToken cancel);

// Keys by environment-variable name, given by the configuration's owner;
// looked at before the environment.
using ApiKeys = std::map<std::string, std::string, std::less<>>;

// The key for `variable`: a non-empty entry of `keys`, else the environment
// variable when set, valid UTF-8 and not empty, else nothing. No second
// variable name is tried.
std::optional<std::string> resolve_api_key(const ApiKeys& keys, std::string_view variable);

// The provider for an engine. Never fails: a missing key gives a provider
// that is not available. An API engine takes its key from `keys` (else the
// environment); a model tool (Claude, Gemini, Codex, Ollama) finds `keys`
// in its child's environment, over the configuration's. Keys are resolved now; later changes to the
// environment do not reach it. Endpoint origins are settings read now:
// ANTHROPIC_BASE_URL, OPENAI_BASE_URL, GROQ_BASE_URL, ... (the executors'
// variables), the gateway's base from the configuration, else
// CORVANTA_GATEWAY_URL. Throws executors::ExecutorError only for an origin
// setting that is not an origin.
std::shared_ptr<ModelProvider> create_model_provider(ExecutorType type, const executors::ExecutorConfig& config,
                                                     const ApiKeys& keys = {});

// One executor run as one completion: the conversation as a transcript
// prompt, the system prompt beside it, the answer as text that ends the turn.
class ExecutorBackedProvider final : public ModelProvider {
 public:
  explicit ExecutorBackedProvider(std::unique_ptr<executors::Executor> executor) : executor_(std::move(executor)) {}
  std::string name() const override { return executor_->name(); }
  ExecutorType provider_type() const override { return executor_->executor_type(); }
  std::string model() const override { return executor_->model(); }
  ModelCapabilities capabilities() const override;
  bool is_available() const override { return executor_->is_available(); }
  boost::asio::awaitable<CompletionOutcome> complete(const Conversation& conversation,
                                                     const std::vector<ToolSpec>& tools,
                                                     runtime::CancellationToken cancel) const override;

 private:
  std::unique_ptr<executors::Executor> executor_;
};

// The prompt an executor gets for a conversation: the last user message's
// text alone when it is the only turn; otherwise the earlier user and
// assistant turns as a transcript ("User: ...", "Assistant: ..."), then the
// last user text. Tool calls and results are shown by name only.
std::string executor_prompt(const Conversation& conversation);

}  // namespace corvanta::agent::harness
