/*
 * Pins what is settled before a prompt runs: engine numbers and names, key and address lookup,
 * default models, the configuration built from a session's settings, gateway URLs, and the
 * executor create_executor returns for an engine. Data flows from SessionRunSettings through
 * executor_config_for_session into an ExecutorConfig, which gateway_chat_url and create_executor
 * then read. Most tests are tables of cases, and nothing here executes a prompt. Environment
 * variables are replaced through ScopedEnv, whose scope decides which value a lookup sees.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/agent/executors/claude/executor.h"
#include "corvanta/agent/executors/codex.h"
#include "corvanta/agent/executors/executor.h"
#include "corvanta/agent/executors/gemini.h"
#include "corvanta/agent/executors/ollama.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::agent::executors {
namespace {

using testkit::ScopedEnv;

TEST(ExecutorType, ValuesAndTextFormsAreFixed) {
  // The position in this table is the expected numeric value, from 0 for ClaudeCli to 16 for
  // Gateway. Inserting or reordering an engine changes the numbers after it and fails the test; a
  // new one fits only at the end.
  const std::vector<std::pair<ExecutorType, std::string_view>> expected = {
      {ExecutorType::ClaudeCli, "Claude CLI"},
      {ExecutorType::Gemini, "Gemini CLI"},
      {ExecutorType::Codex, "Codex CLI"},
      {ExecutorType::Ollama, "Ollama"},
      {ExecutorType::Groq, "Groq"},
      {ExecutorType::DeepInfra, "DeepInfra"},
      {ExecutorType::Cerebras, "Cerebras"},
      {ExecutorType::TogetherAi, "Together AI"},
      {ExecutorType::DeepSeek, "DeepSeek"},
      {ExecutorType::AnthropicApi, "Anthropic API"},
      {ExecutorType::OpenAi, "OpenAI API"},
      {ExecutorType::OpenRouter, "OpenRouter"},
      {ExecutorType::Mistral, "Mistral"},
      {ExecutorType::Xai, "xAI"},
      {ExecutorType::Glm, "GLM-4"},
      {ExecutorType::MiniMax, "MiniMax"},
      {ExecutorType::Gateway, "Corvanta Gateway"},
  };
  // Stops the test on a mismatch, because the loop uses the same index for all_executor_types().
  ASSERT_EQ(expected.size(), executor_type_count);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(expected[i].first), i);
    EXPECT_EQ(all_executor_types()[i], expected[i].first);
    EXPECT_EQ(text_form(expected[i].first), expected[i].second);
    EXPECT_EQ(executor_type_from_value(static_cast<std::uint8_t>(i)), expected[i].first);
  }
  // 17 is the first number after the last engine, and 255 is the largest the parameter type holds;
  // both must give no engine.
  EXPECT_EQ(executor_type_from_value(17), std::nullopt);
  EXPECT_EQ(executor_type_from_value(255), std::nullopt);
}

TEST(ReadApiKeyEnv, PrimaryThenAlternateSkippingEmptyAndNonUtf8) {
  struct Case {
    std::optional<std::string> primary, alternate;
    std::optional<std::string> expected;
  };
  // A primary value that is empty or not valid UTF-8 doesn't block the alternate. When neither
  // variable holds a usable value the result is unset, never an empty string.
  const std::vector<Case> cases = {
      {"p", "a", "p"},
      {"", "a", "a"},  // empty primary is skipped
      {std::nullopt, "a", "a"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {std::string("\xff\xfe"), "a", "a"},  // not UTF-8 counts as unset
      {std::string("\xff"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv p("CORVANTA_TEST_KEY", c.primary);
    ScopedEnv a("CORVANTA_TEST_KEY_ALT", c.alternate);
    EXPECT_EQ(read_api_key_env("CORVANTA_TEST_KEY", "CORVANTA_TEST_KEY_ALT"), c.expected)
        << c.primary.value_or("<unset>") << " / " << c.alternate.value_or("<unset>");
  }
  // The alternate variable is set here, so a result would mean it was read without being named in
  // the call.
  ScopedEnv p("CORVANTA_TEST_KEY", std::nullopt);
  ScopedEnv a("CORVANTA_TEST_KEY_ALT", "a");
  EXPECT_EQ(read_api_key_env("CORVANTA_TEST_KEY"), std::nullopt) << "no alternate named, none read";
}

TEST(ExecutorConfig, DefaultsHoldAModelForEveryEngineAndADayLimit) {
  const ExecutorConfig c = default_executor_config();
  EXPECT_EQ(c.ollama_model, "llama3.2");
  EXPECT_EQ(c.gemini_model, "gemini-2.0-flash");
  EXPECT_EQ(c.codex_model, "gpt-4o");
  EXPECT_EQ(c.groq_model, "llama-3.3-70b-versatile");
  EXPECT_EQ(c.deepinfra_model, "meta-llama/Llama-3.3-70B-Instruct");
  EXPECT_EQ(c.cerebras_model, "llama-3.3-70b");
  EXPECT_EQ(c.together_model, "meta-llama/Llama-3.3-70B-Instruct-Turbo");
  EXPECT_EQ(c.deepseek_model, "deepseek-chat");
  EXPECT_EQ(c.anthropic_model, "claude-sonnet-4-20250514");
  EXPECT_EQ(c.openai_model, "gpt-4o");
  EXPECT_EQ(c.openrouter_model, "google/gemini-2.0-flash-001");
  EXPECT_EQ(c.mistral_model, "mistral-large-latest");
  EXPECT_EQ(c.xai_model, "grok-2");
  EXPECT_EQ(c.glm_model, "glm-4.7");
  EXPECT_EQ(c.minimax_model, "MiniMax-M2.1");
  // The gateway fields have no defaults; they stay unset until a run or a provider entry fills
  // them.
  EXPECT_FALSE(c.gateway_base_url || c.gateway_token || c.gateway_model || c.gateway_provider);
  // 86400 seconds is 24 * 60 * 60, one day.
  EXPECT_EQ(c.timeout_secs, 86400u);
  EXPECT_EQ(c.exit_wait_secs, 10u);
}

// Every model field of the configuration, by engine, for comparing what
// changed.
std::vector<std::string> models(const ExecutorConfig& c) {
  // The order matters: changed_index in the next test counts into this list, with ollama at 0,
  // groq at 3 and minimax at 14. A field inserted in the middle shifts those numbers.
  return {c.ollama_model,     c.gemini_model,   c.codex_model,    c.groq_model,      c.deepinfra_model,
          c.cerebras_model,   c.together_model, c.deepseek_model, c.anthropic_model, c.openai_model,
          c.openrouter_model, c.mistral_model,  c.xai_model,      c.glm_model,       c.minimax_model};
}

TEST(ExecutorConfigForSession, RunModelGoesToItsEngineAndTheGateway) {
  const auto defaults = models(default_executor_config());
  struct Case {
    ExecutorType engine;
    std::optional<std::string> model;
    int changed_index;  // which of models() holds it, -1 for none
  };
  // ClaudeCli and Gateway have no entry in models(), so their run model must leave the whole list
  // unchanged. For Gemini no model is given, and its default stays in place.
  const std::vector<Case> cases = {
      {ExecutorType::Groq, "llama-x", 3},   {ExecutorType::ClaudeCli, "opus", -1},
      {ExecutorType::Gateway, "gpt-5", -1}, {ExecutorType::MiniMax, "M3", 14},
      {ExecutorType::Ollama, "qwen", 0},    {ExecutorType::Gemini, std::nullopt, -1},
  };
  for (const auto& c : cases) {
    SessionRunSettings run;
    run.engine = c.engine;
    run.model = c.model;
    run.gateway_base_url = "http://gw";
    run.gateway_token = "tok";
    run.provider_name = "prov";
    const ExecutorConfig cfg = executor_config_for_session(run);
    // Starts from the defaults and changes at most one entry, so the comparison also catches a
    // model written to another engine's field.
    auto expected = defaults;
    if (c.changed_index >= 0) expected[static_cast<std::size_t>(c.changed_index)] = *c.model;
    EXPECT_EQ(models(cfg), expected) << text_form(c.engine);
    // The gateway's model follows the run whatever the engine is, and stays unset when the run
    // names no model.
    EXPECT_EQ(cfg.gateway_model, c.model);
    EXPECT_EQ(cfg.gateway_base_url, "http://gw");
    EXPECT_EQ(cfg.gateway_token, "tok");
    EXPECT_EQ(cfg.gateway_provider, "prov");
    EXPECT_EQ(cfg.timeout_secs, 86400u);
  }
}

TEST(ExecutorConfigForSession, ProviderLookupFillsKeyAndAddressOnlyAsAPair) {
  // the engine's text form with its space kept names the key variable
  ScopedEnv spaced("OPENAI API_API_KEY", "spaced-key");
  ScopedEnv openai("OPENAI_API_KEY", "openai-key");
  ScopedEnv dashed("MY_PROV_API_KEY", "dashed-key");
  // One lookup: the run's own settings, the switch and the provider entries go in, and token and
  // base are the gateway values expected to come out.
  struct Case {
    const char* what;
    ExecutorType engine;
    std::optional<std::string> provider, run_token, run_base;
    bool lookup;
    std::vector<SessionRunSettings::ProviderEntry> entries;
    std::optional<std::string> token, base;
  };
  // The provider name is matched exactly, and the first matching entry wins. The key variable is
  // that name in upper case with dashes turned into underscores plus "_API_KEY", so "my-prov"
  // reads MY_PROV_API_KEY. In the last case the variable is unset, and the entry's address is used
  // without a token.
  const std::vector<Case> cases = {
      {"text form names the provider",
       ExecutorType::OpenAi,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       true,
       {{"Other", "http://other"}, {"OpenAI API", "http://entry"}, {"OpenAI API", "http://second"}},
       "spaced-key",
       "http://entry"},
      {"case-sensitive names",
       ExecutorType::OpenAi,
       "openai",
       std::nullopt,
       std::nullopt,
       true,
       {{"OpenAI", "http://entry"}},
       std::nullopt,
       std::nullopt},
      {"lower-case name upper-cased for the key",
       ExecutorType::OpenAi,
       "openai",
       std::nullopt,
       std::nullopt,
       true,
       {{"openai", "http://entry"}},
       "openai-key",
       "http://entry"},
      // a key and an address travel as a pair: the provider's key never goes
      // to the gateway's default or to an address the run named, and the
      // run's token never goes to the entry's address
      {"no entry address: no looked-up key",
       ExecutorType::OpenAi,
       "openai",
       std::nullopt,
       std::nullopt,
       true,
       {{"openai", std::nullopt}},
       std::nullopt,
       std::nullopt},
      {"run address: no looked-up key",
       ExecutorType::OpenAi,
       "openai",
       std::nullopt,
       "http://run",
       true,
       {{"openai", "http://entry"}},
       std::nullopt,
       "http://run"},
      {"run token: no entry address",
       ExecutorType::OpenAi,
       "openai",
       "run-token",
       std::nullopt,
       true,
       {{"openai", "http://entry"}},
       "run-token",
       std::nullopt},
      {"dash becomes underscore",
       ExecutorType::Groq,
       "my-prov",
       std::nullopt,
       std::nullopt,
       true,
       {{"my-prov", "http://mine"}},
       "dashed-key",
       "http://mine"},
      {"the run's values win",
       ExecutorType::OpenAi,
       "openai",
       "run-token",
       "http://run",
       true,
       {{"openai", "http://entry"}},
       "run-token",
       "http://run"},
      {"switch off",
       ExecutorType::OpenAi,
       "openai",
       std::nullopt,
       std::nullopt,
       false,
       {{"openai", "http://entry"}},
       std::nullopt,
       std::nullopt},
      {"key variable unset",
       ExecutorType::Mistral,
       "nokey",
       std::nullopt,
       std::nullopt,
       true,
       {{"nokey", "http://entry"}},
       std::nullopt,
       "http://entry"},
  };
  for (const auto& c : cases) {
    SessionRunSettings run;
    run.engine = c.engine;
    run.provider_name = c.provider;
    run.gateway_token = c.run_token;
    run.gateway_base_url = c.run_base;
    run.provider_lookup = c.lookup;
    run.providers = c.entries;
    const ExecutorConfig cfg = executor_config_for_session(run);
    EXPECT_EQ(cfg.gateway_token, c.token) << c.what;
    EXPECT_EQ(cfg.gateway_base_url, c.base) << c.what;
    // The provider is passed on just as the run gave it. When the engine's text form served as the
    // name for the lookup, this field still stays unset.
    EXPECT_EQ(cfg.gateway_provider, c.provider) << c.what;
  }
}

TEST(GatewayChatUrl, PathFollowsTheProviderExactly) {
  // Stands in for a configuration without an address. Its trailing slash must not show up as a
  // double slash in the last case.
  ScopedEnv gw("CORVANTA_GATEWAY_URL", "http://127.0.0.1:9/");
  struct Case {
    std::optional<std::string> base, provider;
    std::string url;
  };
  // Only the exact names "google" and "anthropic" select their own paths; others get the chat
  // completions path. "Google" therefore keeps its capital in the URL but is not treated as
  // "google". A missing provider becomes "openai".
  const std::vector<Case> cases = {
      {"http://gw", std::nullopt, "http://gw/v1/openai/v1/chat/completions"},
      {"http://gw", "google", "http://gw/v1/google/v1/generateContent"},
      {"http://gw", "anthropic", "http://gw/v1/anthropic/v1/messages"},
      {"http://gw", "Google", "http://gw/v1/Google/v1/chat/completions"},
      {"http://gw", "groq", "http://gw/v1/groq/v1/chat/completions"},
      {std::nullopt, std::nullopt, "http://127.0.0.1:9/v1/openai/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    ExecutorConfig cfg;
    cfg.gateway_base_url = c.base;
    cfg.gateway_provider = c.provider;
    EXPECT_EQ(gateway_chat_url(cfg), c.url);
  }
}

TEST(GatewayChatUrl, ANameThatWouldLeaveTheChatRouteIsRefused) {
  // The name becomes a path segment, so separators, a query mark, spaces and ".." could change
  // which address is called. An empty name is refused too, unlike an unset one, and so is one of
  // 65 characters.
  const std::vector<std::string> providers = {"../v1/balance", "a/b", "x?y", "a b", "", "..", std::string(65, 'g')};
  for (const std::string& provider : providers) {
    SCOPED_TRACE(provider);
    ExecutorConfig cfg;
    cfg.gateway_base_url = "http://gw";
    cfg.gateway_provider = provider;
    try {
      const std::string url = gateway_chat_url(cfg);
      // Reached only if the name was accepted; the resulting URL is printed to show where the
      // request would have gone.
      ADD_FAILURE() << url;
    } catch (const ExecutorError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid provider: " + provider);
    }
  }
}

TEST(CreateExecutor, EveryApiEngineGetsItsExecutorEvenWithoutAKey) {
  struct Case {
    ExecutorType type;
    const char* name;
    const char* model;
  };
  // An executor's name can differ from the engine's text form: OpenAi is "OpenAI" here but "OpenAI
  // API" in the text table. Gateway reports gpt-4o because the default configuration names no
  // gateway model.
  const Case cases[] = {
      {ExecutorType::Groq, "Groq", "llama-3.3-70b-versatile"},
      {ExecutorType::DeepInfra, "DeepInfra", "meta-llama/Llama-3.3-70B-Instruct"},
      {ExecutorType::Cerebras, "Cerebras", "llama-3.3-70b"},
      {ExecutorType::TogetherAi, "Together AI", "meta-llama/Llama-3.3-70B-Instruct-Turbo"},
      {ExecutorType::DeepSeek, "DeepSeek", "deepseek-chat"},
      {ExecutorType::AnthropicApi, "Anthropic API", "claude-sonnet-4-20250514"},
      {ExecutorType::OpenAi, "OpenAI", "gpt-4o"},
      {ExecutorType::OpenRouter, "OpenRouter", "google/gemini-2.0-flash-001"},
      {ExecutorType::Mistral, "Mistral", "mistral-large-latest"},
      {ExecutorType::Xai, "xAI", "grok-2"},
      {ExecutorType::Glm, "GLM-4", "glm-4.7"},
      {ExecutorType::MiniMax, "MiniMax", "MiniMax-M2.1"},
      {ExecutorType::Gateway, "Corvanta Gateway", "gpt-4o"},
  };
  for (const Case& c : cases) {
    // No key is set up for this loop. Creation has to succeed without one and return an object, so
    // a missing key cannot show up as a null pointer.
    const auto e = create_executor(c.type, default_executor_config());
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->name(), c.name);
    EXPECT_EQ(e->executor_type(), c.type);
    EXPECT_EQ(e->model(), c.model);
  }
}

TEST(CreateExecutor, CommandLineEnginesTakeTheirModelAndLimitFromTheConfiguration) {
  ExecutorConfig config = default_executor_config();
  config.gemini_model = "gemini-x";
  config.codex_model = "codex-x";
  config.ollama_model = "ollama-x";
  // Differs from the default of 86400, so finding 77 in an executor proves that the limit was
  // passed on.
  config.timeout_secs = 77;
  struct Case {
    ExecutorType type;
    std::string name, model;
  };
  const std::vector<Case> cases = {
      {ExecutorType::ClaudeCli, "Claude CLI", "claude-sonnet-4-20250514"},
      {ExecutorType::Gemini, "Gemini", "gemini-x"},
      {ExecutorType::Codex, "OpenAI/Codex", "codex-x"},
      {ExecutorType::Ollama, "Ollama", "ollama-x"},
  };
  for (const auto& c : cases) {
    auto e = create_executor(c.type, config);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->executor_type(), c.type);
    EXPECT_EQ(e->name(), c.name);
    EXPECT_EQ(e->model(), c.model);
  }
  auto claude = create_executor(ExecutorType::ClaudeCli, config);
  EXPECT_EQ(dynamic_cast<claude::ClaudeCliExecutor&>(*claude).timeout_secs, 77u);
  EXPECT_FALSE(dynamic_cast<claude::ClaudeCliExecutor&>(*claude).cli_path)
      << "the factory leaves the path to the lookup";
  // The executor is a temporary that lives until the end of the comparison. Its field can be read
  // here, but a reference to it must not be kept.
  EXPECT_EQ(dynamic_cast<codex::CodexExecutor&>(*create_executor(ExecutorType::Codex, config)).timeout_secs, 77u);
  {
    // The inner block restores the variables before the default addresses are checked. Codex
    // stores the full endpoint with its path already added, while Gemini and Ollama store only the
    // base, without trailing slashes.
    ScopedEnv openai("OPENAI_BASE_URL", "http://127.0.0.1:7/");
    ScopedEnv gemini("GEMINI_BASE_URL", "http://127.0.0.1:8");
    ScopedEnv ollama("OLLAMA_BASE_URL", "http://127.0.0.1:9//");
    EXPECT_EQ(dynamic_cast<codex::CodexExecutor&>(*create_executor(ExecutorType::Codex, config)).api_url,
              "http://127.0.0.1:7/v1/chat/completions");
    EXPECT_EQ(dynamic_cast<gemini::GeminiExecutor&>(*create_executor(ExecutorType::Gemini, config)).api_base_url,
              "http://127.0.0.1:8");
    EXPECT_EQ(dynamic_cast<ollama::OllamaExecutor&>(*create_executor(ExecutorType::Ollama, config)).base_url,
              "http://127.0.0.1:9");
  }
  // Removes values inherited from the surrounding environment, which would otherwise hide the
  // built-in addresses.
  ScopedEnv openai("OPENAI_BASE_URL", std::nullopt);
  ScopedEnv gemini("GEMINI_BASE_URL", std::nullopt);
  EXPECT_EQ(dynamic_cast<codex::CodexExecutor&>(*create_executor(ExecutorType::Codex, config)).api_url,
            "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(dynamic_cast<gemini::GeminiExecutor&>(*create_executor(ExecutorType::Gemini, config)).api_base_url,
            "https://generativelanguage.googleapis.com");
}

TEST(BaseUrlSetting, VariableWinsWithoutTrailingSlashes) {
  {
    ScopedEnv v("CORVANTA_TEST_BASE", "http://127.0.0.1:5//");
    EXPECT_EQ(base_url_setting("CORVANTA_TEST_BASE", "http://x"), "http://127.0.0.1:5");
  }
  // An empty variable counts as unset and gives way to the default, so clearing it cannot leave an
  // executor without an address.
  ScopedEnv v("CORVANTA_TEST_BASE", "");
  EXPECT_EQ(base_url_setting("CORVANTA_TEST_BASE", "http://localhost:11434"), "http://localhost:11434");
}

}  // namespace
}  // namespace corvanta::agent::executors
