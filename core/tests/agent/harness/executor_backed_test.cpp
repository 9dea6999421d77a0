// The executor-backed provider over a stand-in `claude` on PATH: what the
// tool is handed for a conversation, how its answer becomes a completion,
// and how its failures and a cancellation come back.

#include <gtest/gtest.h>

#include <thread>

#include "../executors/fake_tools.h"
#include "corvanta/agent/harness/model_provider.h"

namespace corvanta::agent::harness {
namespace {

namespace asio = boost::asio;
using executors::testing::FakeTools;
using executors::testing::on_runtime;

CompletionOutcome complete(const ModelProvider& p, const Conversation& c, runtime::CancellationToken cancel = {}) {
  return on_runtime([&]() -> asio::awaitable<CompletionOutcome> {
    auto call = p.complete(c, {}, cancel);
    co_return co_await std::move(call);
  }());
}

std::vector<ProviderStreamEvent> streamed(std::shared_ptr<const ModelProvider> p, Conversation c) {
  return on_runtime([&]() -> asio::awaitable<std::vector<ProviderStreamEvent>> {
    auto rx = co_await p->stream(std::move(c), {}, {});
    std::vector<ProviderStreamEvent> out;
    while (auto e = co_await rx.recv()) out.push_back(std::move(*e));
    co_return out;
  }());
}

Conversation three_turns() {
  Conversation c(200'000);
  c.with_system_prompt("Be brief.");
  c.push(user_text_message("What is 2+2?"));
  c.push(assistant_message("4", {}));
  c.push(user_text_message("And times 3?"));
  return c;
}

TEST(ExecutorBackedProvider, EarlierTurnsReachTheToolAndItsAnswerEndsTheTurn) {
  FakeTools fake;
  fake.tool("claude", R"(echo "  Twelve."; echo "Tokens: input=21, output=3")");
  std::shared_ptr<const ModelProvider> p =
      create_model_provider(ExecutorType::ClaudeCli, executors::default_executor_config());
  EXPECT_EQ(p->name(), "Claude CLI");
  EXPECT_EQ(p->provider_type(), ExecutorType::ClaudeCli);
  ASSERT_TRUE(p->is_available());

  CompletionOutcome r = complete(*p, three_turns());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fake.stdin_text(), "Conversation so far:\n\nUser: What is 2+2?\n\nAssistant: 4\n\nUser: And times 3?");
  EXPECT_EQ(fake.recorded("system-prompt-file.content"), "Be brief.");
  EXPECT_EQ(fake.argv().back(), "-p");
  EXPECT_EQ(r.response().text, "Twelve.\nTokens: input=21, output=3");
  ASSERT_TRUE(r.response().usage.has_value());
  EXPECT_EQ(r.response().usage->input_tokens, 21u);
  EXPECT_EQ(r.response().usage->output_tokens, 3u);
  EXPECT_TRUE(r.response().tool_uses.empty());
  EXPECT_EQ(r.response().model, p->model());
  EXPECT_EQ(r.response().stop_reason.kind, CompletionStopReason::Kind::EndTurn);

  // the shared stream: start, the text, the end with the usage
  auto events = streamed(p, three_turns());
  using K = ProviderStreamEvent::Kind;
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, K::MessageStart);
  EXPECT_EQ(events[0].model, p->model());
  EXPECT_EQ(events[1].text, "Twelve.\nTokens: input=21, output=3");
  EXPECT_EQ(events[2].kind, K::MessageEnd);
  ASSERT_TRUE(events[2].usage.has_value());
  EXPECT_EQ(events[2].usage->output_tokens, 3u);
  EXPECT_EQ(fake.stdin_text(1), fake.stdin_text(0));
}

// The keys the provider is made with reach the model tool the way an
// executor's own do: in its environment, never on its command line.
TEST(ExecutorBackedProvider, TheKeysReachTheToolsEnvironmentOnly) {
  FakeTools fake;
  fake.tool("gemini", R"(echo '{"response":"keyed"}')");
  const ApiKeys keys{{"GEMINI_API_KEY", "gk-given"}, {"GOOGLE_API_KEY", "gk-given"}};
  std::shared_ptr<const ModelProvider> p =
      create_model_provider(ExecutorType::Gemini, executors::default_executor_config(), keys);
  Conversation c(1000);
  c.push(user_text_message("hi"));
  CompletionOutcome r = complete(*p, c);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.response().text, "keyed");
  EXPECT_NE(fake.env().find("\nGEMINI_API_KEY=gk-given\n"), std::string::npos);
  EXPECT_NE(fake.env().find("\nGOOGLE_API_KEY=gk-given\n"), std::string::npos);
  EXPECT_EQ(fake.cmdline().find("gk-given"), std::string::npos);
}

TEST(ExecutorBackedProvider, TheToolsFailureComesBackUnchanged) {
  FakeTools fake;
  fake.tool("claude", "echo 'rate limited' >&2; exit 3");
  std::shared_ptr<const ModelProvider> p =
      create_model_provider(ExecutorType::ClaudeCli, executors::default_executor_config());
  Conversation c(1000);
  c.push(user_text_message("hi"));
  CompletionOutcome r = complete(*p, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Claude CLI exited with code 3: rate limited");
  EXPECT_EQ(fake.stdin_text(), "hi");
  EXPECT_FALSE(fake.recorded("system-prompt-file.content").has_value()) << "no system prompt, no file";

  auto events = streamed(p, c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ProviderStreamEvent::Kind::Error);
  EXPECT_EQ(events[0].text, "Claude CLI exited with code 3: rate limited");
}

TEST(ExecutorBackedProvider, CancellingStopsTheToolsWholeGroup) {
  FakeTools fake;
  fake.tool("claude", "sleep 300 & sleep 300");
  std::shared_ptr<const ModelProvider> p =
      create_model_provider(ExecutorType::ClaudeCli, executors::default_executor_config());
  runtime::CancellationToken token;
  std::thread canceller([&] {
    if (fake.wait_started()) token.cancel();
  });
  CompletionOutcome r = complete(*p, three_turns(), token);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Claude CLI run cancelled");
  EXPECT_TRUE(fake.wait_group_gone());
}

TEST(ExecutorBackedProvider, Capabilities) {
  FakeTools fake;  // no tool needed: nothing runs
  struct Case {
    ExecutorType type;
    bool streaming;
  };
  for (const Case c : {Case{ExecutorType::ClaudeCli, true}, Case{ExecutorType::Gemini, true},
                       Case{ExecutorType::Codex, false}, Case{ExecutorType::Ollama, false}}) {
    const ModelCapabilities caps = create_model_provider(c.type, executors::default_executor_config())->capabilities();
    EXPECT_EQ(caps.context_window, 200'000u);
    EXPECT_TRUE(caps.supports_tools);
    EXPECT_EQ(caps.supports_streaming, c.streaming);
    EXPECT_TRUE(caps.supports_vision);
    EXPECT_FALSE(caps.supports_thinking);
  }
}

}  // namespace
}  // namespace corvanta::agent::harness
