#pragma once
// What a bot session gives the sidekick agent loop, built from the bot's
// stored definition at the session's start: the provider with its model and
// key, the session's LLM client, and the agent with its tool context and
// canvas channel. Pure construction: nothing is written or sent.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "corvanta/bots/bot_config.h"
#include "corvanta/config/providers.h"
#include "corvanta/json/value.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/queue.h"
#include "corvanta/sidekick/agent_loop.h"
#include "corvanta/sidekick/llm_client.h"
#include "sidekick_bots/activity_store.h"

namespace corvanta::daemon::sidekick_bots {

// The default model of a bot that names none.
inline constexpr std::string_view kDefaultBotModel = "claude-sonnet-4-5-20250514";
// Room of the session's canvas channel.
inline constexpr std::size_t kCanvasCapacity = 64;

// The primary provider of a bot's client, with the provider text the bot
// named ("anthropic" when it names none), which the cost ledger records.
struct BotProvider {
  std::string provider_text;
  sidekick::llm_client::LlmProviderConfig settings;
  float temperature = 0.3F;
  std::uint32_t max_tokens = 8192;
};

// The kind of a provider text, compared exactly: "gpt" and "openai" OpenAi,
// "openrouter" OpenRouter, "google" and "gemini" Google, anything else
// Anthropic.
sidekick::llm_client::LlmProviderKind bot_provider_kind(std::string_view provider_text);

// The bot's provider, model and key, or the text "No API key configured
// for provider '{}'. Add it in Settings > Providers.". A key is only taken
// from an entry of the kind's own type (an Anthropic bot from "anthropic"
// or "anthropic-api" entries: the one named by the provider text, then
// those keyed "anthropic" and "anthropic-api"), then, for Anthropic alone,
// from ANTHROPIC_API_KEY; an empty key, or one that is not UTF-8, counts
// as none.
std::variant<BotProvider, std::string> resolve_bot_provider(const bots::BotConfig& bot,
                                                            const config::ProviderConfig& providers);

// The session's client: the provider as primary, no fallbacks, streamed.
sidekick::llm_client::LlmClient build_bot_llm_client(const BotProvider& provider);

// The agent of a session and the receiving end of its canvas channel.
struct BotAgent {
  sidekick::agent_loop::SidekickAgent agent;
  runtime::QueueReceiver<json::Value> canvas;
};

// The project's registered name heads the system prompt, the project id is
// its "Project: {}" line; the limits count what the bot spent on the day
// and in the month before the session; tools run in `project_path` and end their
// children when `cancel` is cancelled.
BotAgent build_bot_agent_config(const bots::BotConfig& bot, const std::string& project_name,
                                const std::string& project_path, sidekick::llm_client::LlmClient client,
                                const BotSpend& spent_before, const runtime::CancellationToken& cancel);

}  // namespace corvanta::daemon::sidekick_bots
