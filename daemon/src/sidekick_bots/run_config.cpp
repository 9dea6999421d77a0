/*
 * Turns a stored bot definition into what the sidekick agent loop runs with. Data moves in three
 * steps: resolve_bot_provider picks kind, model and key, or returns a refusal text;
 * build_bot_llm_client copies that choice into a client; build_bot_agent_config takes the client
 * over and adds role, limits, tools and cancellation. The functions share no state, so a later
 * change to the stored bot does not reach an agent already built.
 */
#include "sidekick_bots/run_config.h"

#include <algorithm>

#include <fmt/format.h>

#include "corvanta/text/utf8.h"

namespace corvanta::daemon::sidekick_bots {

namespace llm = sidekick::llm_client;
namespace agent_loop = sidekick::agent_loop;
using config::ProviderKind;

namespace {

// Whether an entry of this type may give its key to a provider of `kind`:
// a key goes only to the host it was made for.
bool key_fits(ProviderKind type, llm::LlmProviderKind::Tag kind) {
  // An entry's name is not enough: one keyed "anthropic" but typed openai is refused for an
  // Anthropic bot.
  switch (kind) {
    case llm::LlmProviderKind::Tag::Anthropic:
      return type == ProviderKind::anthropic || type == ProviderKind::anthropic_api;
    case llm::LlmProviderKind::Tag::OpenAi: return type == ProviderKind::openai;
    case llm::LlmProviderKind::Tag::Google: return type == ProviderKind::gemini;
    default: return false;
  }
}

// A missing entry, one of the wrong type and one with an empty key all give nullopt, so the caller
// can simply try its next source.
std::optional<std::string> stored_key(const config::ProviderConfig& providers, const std::string& name,
                                      llm::LlmProviderKind::Tag kind) {
  const auto it = providers.providers.find(name);
  if (it == providers.providers.end() || !key_fits(it->second.kind, kind) || it->second.api_key.empty())
    return std::nullopt;
  return it->second.api_key;
}

// Only Custom carries text. It leaves the switch by break and takes role.custom along; the fixed
// roles pass an empty string.
agent_loop::SidekickRole sidekick_role(const bots::BotRole& role) {
  using B = bots::BotRole::Kind;
  using S = agent_loop::SidekickRole::Kind;
  switch (role.kind) {
    case B::Storyteller: return {S::Storyteller, {}};
    case B::Builder: return {S::Builder, {}};
    case B::Launcher: return {S::Launcher, {}};
    case B::Marketing: return {S::Marketing, {}};
    case B::Community: return {S::Community, {}};
    case B::Monitor: return {S::Monitor, {}};
    case B::Analyst: return {S::Analyst, {}};
    case B::Custom: break;
  }
  return {S::Custom, role.custom};
}

}  // namespace

llm::LlmProviderKind bot_provider_kind(std::string_view provider_text) {
  if (provider_text == "gpt" || provider_text == "openai") return llm::LlmProviderKind::openai();
  if (provider_text == "openrouter") return llm::LlmProviderKind::openrouter();
  if (provider_text == "google" || provider_text == "gemini") return llm::LlmProviderKind::google();
  return llm::LlmProviderKind::anthropic();
}

std::variant<BotProvider, std::string> resolve_bot_provider(const bots::BotConfig& bot,
                                                            const config::ProviderConfig& providers) {
  BotProvider out;
  // The text is kept as the bot wrote it, even when its kind falls back to Anthropic. A bot naming
  // "OpenAI" gets kind Anthropic, has its key looked up under "OpenAI" first, and sees "OpenAI" in
  // the refusal.
  out.provider_text = bot.llm_provider.value_or("anthropic");
  out.settings.kind = bot_provider_kind(out.provider_text);
  out.settings.model = bot.llm_model.value_or(std::string(kDefaultBotModel));
  // Caps a single reply, not the session: a budget of 40000 gives 8192 here, one of 4000 gives
  // 4000. The agent's token_budget later takes the uncapped number.
  out.max_tokens = std::min<std::uint32_t>(bot.context_budget_tokens, 8192);
  const auto tag = out.settings.kind.tag;
  std::optional<std::string> key = stored_key(providers, out.provider_text, tag);
  if (!key && tag == llm::LlmProviderKind::Tag::Anthropic) {
    for (const char* name : {"anthropic", "anthropic-api"}) {
      // The assignment is the test: the first entry that yields a key ends the loop, while a miss
      // leaves key empty for the environment lookup below.
      if ((key = stored_key(providers, name, tag))) break;
    }
    if (!key) {
      std::optional<std::string> v = text::utf8_env("ANTHROPIC_API_KEY");
      if (v && !v->empty()) key = std::move(v);
    }
  }
  if (!key)
    return fmt::format("No API key configured for provider '{}'. Add it in Settings > Providers.", out.provider_text);
  out.settings.api_key = std::move(*key);
  return out;
}

llm::LlmClient build_bot_llm_client(const BotProvider& provider) {
  llm::LlmClient client;
  client.provider = provider.settings.kind;
  client.model = provider.settings.model;
  client.api_key = provider.settings.api_key;
  client.base_url = provider.settings.base_url;
  client.temperature = provider.temperature;
  client.max_tokens = provider.max_tokens;
  client.stream = true;
  return client;
}

BotAgent build_bot_agent_config(const bots::BotConfig& bot, const std::string& project_name,
                                const std::string& project_path, llm::LlmClient client, const BotSpend& spent_before,
                                const runtime::CancellationToken& cancel) {
  // The sender moves into the agent's tools and the receiver goes back in BotAgent, so this
  // function keeps neither end.
  auto [canvas_tx, canvas_rx] = runtime::make_bounded_queue<json::Value>(kCanvasCapacity);
  agent_loop::SidekickAgent agent;
  agent.client = std::move(client);
  agent.token_budget = bot.context_budget_tokens;
  agent.max_iterations = 25;
  // A limit the bot does not set adds no entry at all. A daily limit of 5 with 2 already spent is
  // passed as {"daily", 5, 2}.
  if (bot.daily_cost_limit_usd) agent.cost_limits.push_back({"daily", *bot.daily_cost_limit_usd, spent_before.day_usd});
  if (bot.monthly_cost_limit_usd)
    agent.cost_limits.push_back({"monthly", *bot.monthly_cost_limit_usd, spent_before.month_usd});
  agent.role = sidekick_role(bot.role);
  agent.custom_instructions = bot.custom_system_prompt;
  agent.project_name = project_name;
  agent.project_line = fmt::format("Project: {}", bot.project_id);
  agent.canvas_section = true;
  agent.tools.project_root = project_path;
  agent.tools.max_output_len = 50'000;
  agent.tools.default_timeout_secs = 30;
  agent.tools.canvas_tx = std::move(canvas_tx);
  // The tools' stop token and agent.cancel come from the same token, so one cancellation reaches
  // both running tools and the loop.
  agent.tools.stop = cancel.stop_token();
  agent.allowed_tools = bot.allowed_tools;
  agent.denied_tools = bot.denied_tools;
  agent.cancel = cancel;
  return BotAgent{std::move(agent), std::move(canvas_rx)};
}

}  // namespace corvanta::daemon::sidekick_bots
