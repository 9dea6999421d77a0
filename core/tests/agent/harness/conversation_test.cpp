// The conversation a harness model is handed: builders and their estimates,
// trimming, summary rendering, abort detection and the tool schema writer.

#include "corvanta/agent/harness/conversation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvanta/agent/harness/agent_loop_config.h"
#include "corvanta/agent/harness/progress.h"
#include "corvanta/agent/harness/title_fallback.h"
#include "corvanta/agent/harness/tool_format.h"
#include "corvanta/context/query_terms.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/redaction/secret_values.h"

namespace corvanta::agent::harness {
namespace {

ToolCall call(std::string id) { return {std::move(id), "read_file", json::Object{{"path", "a.txt"}}, std::nullopt}; }

TEST(ConversationBuilders, EstimatesAreBytesPlusThreeOverFour) {
  EXPECT_EQ(user_text_message("x").token_estimate, 1u);
  EXPECT_EQ(user_text_message("").token_estimate, 0u);
  EXPECT_EQ(user_text_message("12345").token_estimate, 2u);
  // four 3-byte characters: 12 bytes
  EXPECT_EQ(user_text_message("\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad").token_estimate, 3u);

  ConversationMessage two_calls = assistant_message("", {call("a"), call("b")});
  EXPECT_EQ(two_calls.role, MessageRole::Assistant);
  EXPECT_EQ(two_calls.token_estimate, 100u);
  ASSERT_EQ(two_calls.content.size(), 2u);
  EXPECT_EQ(two_calls.content[0].kind, MessageContent::Kind::ToolUse);
  EXPECT_EQ(two_calls.content[1].id, "b");
  EXPECT_EQ(two_calls.content[1].input, call("b").input);

  ConversationMessage text_and_call = assistant_message("done", {call("a")});
  EXPECT_EQ(text_and_call.token_estimate, 51u);
  EXPECT_EQ(text_and_call.content.front().text, "done");
  EXPECT_TRUE(assistant_message("", {}).content.empty());

  ConversationMessage tool = tool_message({"a", "contents!", true});
  EXPECT_EQ(tool.role, MessageRole::Tool);
  EXPECT_EQ(tool.token_estimate, 3u);
  EXPECT_EQ(tool.content[0].id, "a");
  EXPECT_TRUE(tool.content[0].is_error);
  EXPECT_EQ(copy_message(tool), tool);

  Conversation c(100);
  c.with_system_prompt("You are careful.");  // 16 bytes
  EXPECT_EQ(c.system_prompt_tokens, 4u);
  c.with_system_prompt("");
  EXPECT_EQ(c.system_prompt_tokens, 0u);
  EXPECT_EQ(c.system_prompt, "");
}

using Roles = std::vector<MessageRole>;
constexpr auto U = MessageRole::User, A = MessageRole::Assistant, T = MessageRole::Tool;

ConversationMessage sized(MessageRole role, std::uint64_t tokens) {
  ConversationMessage m = role == T ? tool_message({"t", "r", false}) : user_text_message("m");
  m.role = role;
  m.token_estimate = tokens;
  return m;
}

TEST(ConversationTrim, KeepsBudgetAndNeverOpensWithAToolResult) {
  struct Case {
    const char* what;
    Roles roles;
    std::uint64_t each;
    std::uint64_t budget;
    Roles left;
  };
  const Case cases[] = {
      {"fits", {U, A, U, A}, 10, 40, {U, A, U, A}},
      {"oldest turn goes", {U, A, U, A}, 10, 39, {U, A}},
      {"two messages never trimmed", {U, A}, 1000, 1, {U, A}},
      {"user without its answer", {U, U, A}, 10, 25, {U, A}},
      // the orphaned results of the dropped turn go too
      {"call turn dropped, results dropped", {U, A, T, A, T}, 10, 30, {A, T}},
      {"still over: no user left", {U, A, T, A, T}, 10, 5, {A, T}},
      {"results kept with their call", {U, A, T, U, A, T}, 10, 40, {U, A, T}},
      {"budget zero trims to two", {U, A, U, A, U, A}, 1, 0, {U, A}},
      {"no user: nothing trimmed", {A, T, A, T}, 10, 0, {A, T, A, T}},
  };
  for (const Case& c : cases) {
    Conversation conv(c.budget);
    for (MessageRole r : c.roles) conv.push(sized(r, c.each));
    conv.trim_to_budget();
    Roles left;
    for (const auto& m : conv.messages) left.push_back(m.role);
    EXPECT_EQ(left, c.left) << c.what;
    if (!conv.messages.empty()) {
      EXPECT_NE(conv.messages.front().role, T) << c.what;
    }
  }

  // the system prompt counts against the budget
  Conversation with_prompt(40);
  with_prompt.with_system_prompt(std::string(4, 'x'));
  for (MessageRole r : {U, A, U, A}) with_prompt.push(sized(r, 10));
  with_prompt.trim_to_budget();
  EXPECT_EQ(with_prompt.messages.size(), 2u);

  // tool messages are appended in order, then trimmed once
  Conversation tools(1000);
  tools.push(user_text_message("go"));
  tools.push(assistant_message("", {call("1"), call("2")}));
  tools.push_tool_messages({{"1", "one", false}, {"2", "two", true}});
  ASSERT_EQ(tools.messages.size(), 4u);
  EXPECT_EQ(tools.messages[3].content[0].id, "2");
}

TEST(ConversationSummary, RendersEveryBlock) {
  ConversationMessage m = assistant_message("Reading", {call("1")});
  m.content.push_back(MessageContent::make_tool_result("1", std::string(201, 'y'), true));
  m.content.push_back(MessageContent::make_image("image/png", "AAAA"));
  auto r = render_for_summary(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "assistant");
  EXPECT_EQ(r->second, "Reading [tool_call: read_file] [tool_result ERROR]: " + std::string(200, 'y') + "... [image]");

  // 200 three-byte characters are not cut; the limit counts characters
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xe4\xb8\xad";
  auto t = render_for_summary(tool_message({"1", wide, false}));
  EXPECT_EQ(t->second, "[tool_result OK]: " + wide);
  EXPECT_EQ(render_for_summary(tool_message({"1", wide + "\xe4\xb8\xad", false}))->second,
            "[tool_result OK]: " + wide + "...");

  EXPECT_FALSE(render_for_summary(user_text_message("")));
  EXPECT_FALSE(render_for_summary(assistant_message("", {})));
}

TEST(ConversationAbort, CodeAnywhereButOnlyInCapitals) {
  EXPECT_TRUE(is_aborted("AGENT_LOOP_ABORTED"));
  EXPECT_TRUE(is_aborted("E42: AGENT_LOOP_ABORTED: cancelled by the user"));
  EXPECT_FALSE(is_aborted("agent loop aborted"));
  EXPECT_FALSE(is_aborted(""));
}

TEST(ToolRecords, InvocationOutputAndPreview) {
  EXPECT_TRUE(ToolInvocation::from_call({"1", "x", json::Array{1, 2}, std::nullopt}).arguments.empty());
  auto inv = ToolInvocation::from_call({"1", "x", json::Object{{"a", 1}, {"b", "two"}}, std::nullopt});
  EXPECT_EQ(inv.arguments.size(), 2u);
  EXPECT_EQ(inv.arguments.at("b"), json::Value("two"));

  ToolOutput failed{"partial", std::nullopt, false};
  ToolCallResult r = failed.to_result("7");
  EXPECT_EQ(r.content, "partial");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ((ToolOutput{"out", "boom", false}).model_text(), "boom");
  EXPECT_EQ((ToolOutput{"out", "ignored", true}).model_text(), "out");

  EXPECT_EQ(result_preview(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(result_preview(std::string(201, 'a')).size(), 203u);
  // byte 200 inside a two-byte character: the cut backs off to its start
  std::string s = std::string(199, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(result_preview(s), std::string(199, 'a') + "...");
  // a preview cut inside a key the daemon holds shows none of it; a result
  // that only ends like a key's start, uncut, stays as it is
  redaction::set_secret_values({"sk-ant-api03-Kq7vT2mZp9xW4nB8"});
  EXPECT_EQ(result_preview(std::string(188, 'a') + " sk-ant-api03-Kq7vT2mZp9xW4nB8 tail"),
            std::string(188, 'a') + " [REDACTED]...");
  EXPECT_EQ(result_preview("export KEY=sk-ant-..."), "export KEY=sk-ant-...");
  redaction::set_secret_values({});

  EXPECT_STREQ(level_name(BudgetPressureLevel::CRITICAL), "CRITICAL");
  EXPECT_STREQ(nudge_name(NudgeKind::SKILL), "SKILL");
  AgentLoopConfig config;
  EXPECT_FLOAT_EQ(config.budget_pressure.warning_threshold, 0.8f);
  EXPECT_EQ(config.nudges.memory_interval, 10u);
  EXPECT_EQ(AgentProgressEvent(progress::NudgeInjected{}).index(), 18u);
  EXPECT_EQ(AgentProgressEvent(progress::ErrorOccurred{}).index(), 10u);
  EXPECT_EQ(AgentProgressEvent(progress::UsageReported{}).index(), 11u);
}

TEST(ToolFormat, SchemasComeOutSortedAndComplete) {
  EXPECT_EQ(json::to_string(tool_to_json_schema({})), R"({"properties":{},"required":[],"type":"object"})");

  auto object_items = std::make_shared<ParamSpec>(ParamSpec{ParamType::Object, "", {}, {}, {}});
  auto array_items = std::make_shared<ParamSpec>(ParamSpec{ParamType::Array, "row", {}, {}, object_items});
  InputSchema schema;
  schema.properties["path"] = {ParamType::String, "File path", {}, {}, {}};
  schema.properties["mode"] = {ParamType::String, "", std::vector<std::string>{}, json::Value("r"), {}};
  schema.properties["grid"] = {ParamType::Array, "rows", {}, {}, array_items};
  schema.properties["nothing"] = {ParamType::Null, "n", std::vector<std::string>{"a", "b"}, {}, {}};
  schema.required = {"path", "missing"};
  std::string out;
  json::Writer(out).any(tool_to_json_schema(schema));
  EXPECT_EQ(
      out,
      R"({"properties":{"grid":{"description":"rows","items":{"description":"row","items":{"description":"","type":"object"},"type":"array"},"type":"array"},)"
      R"("mode":{"default":"r","description":"","enum":[],"type":"string"},)"
      R"("nothing":{"description":"n","enum":["a","b"],"type":"null"},)"
      R"("path":{"description":"File path","type":"string"}},"required":["path","missing"],"type":"object"})");
  // built sorted: the plain writer agrees with the sorted-key writer
  EXPECT_EQ(json::to_string(tool_to_json_schema(schema)), out);
}

TEST(TitleFallback, ByteRules) {
  using utils::title_generator::fallback_title;
  std::string seventy_words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu";
  struct Case {
    std::string message;
    std::string title;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\xe3\x80\x80 ", ""},
      {"  Fix   the\n\nbuild \xc2\xa0 please  ", "Fix the build please"},
      {std::string(30, 'a') + ". " + std::string(37, 'b'), std::string(30, 'a') + "."},
      {std::string(59, 'a') + "?" + std::string(10, 'b'), std::string(59, 'a') + "?"},
      // the first sentence end past 59: words instead
      {"aaaa " + std::string(55, 'b') + "! cc", "aaaa..."},
      {seventy_words, "alpha beta gamma delta epsilon zeta eta theta..."},
      {std::string(47, 'x') + " and more words here", "..."},
      {"see v1.2 of the parser for details about everything that goes wrong", "see v1."},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback_title(c.message), c.title) << c.message;

  // a title cut at the first dot of a held token keeps none of it
  redaction::set_secret_values({"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2lnbmF0dXJl"});
  EXPECT_EQ(fallback_title("token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2lnbmF0dXJl please keep it safe for me"),
            "token [REDACTED]");
  redaction::set_secret_values({});

  // ten three-byte characters are 30 bytes: two such words are over the limit
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\xe4\xb8\xad";
  EXPECT_EQ(fallback_title(wide + " " + wide), wide + "...");
  EXPECT_LE(fallback_title(seventy_words).size(), 50u);
}

TEST(QueryTermsOfTheRepositoryMap, SameTermsThroughTheContextName) {
  EXPECT_EQ(context::repo_map::query_terms("Fix parse_config() in src/main.rs"),
            (std::vector<std::string>{"fix", "parse_config", "src", "main"}));
  EXPECT_EQ(context::repo_map::query_terms("\xc3\x89T\xc3\x89 \xe4\xb8\xad ab"),
            (std::vector<std::string>{"\xc3\xa9t\xc3\xa9", "\xe4\xb8\xad"}));
}

}  // namespace
}  // namespace corvanta::agent::harness
