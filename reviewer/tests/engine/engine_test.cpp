// The per-file review: reading the model's answer, the prompt, the price
// table, the real providers against local stand-ins, and the aggregation.

#include <gtest/gtest.h>

#include "corvanta/agent/harness/adapters/providers.h"
#include "corvanta/json/parse.h"
#include "corvanta/reviewer/engine.h"
#include "corvanta/reviewer/error.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::reviewer::engine {
namespace {

using rules::Severity;

// This holds one finding in object form, without the optional rule_id and suggested_edit. The
// tests wrap it in fences and prose or splice it, so it must begin with "[" and end with "]" with
// no space outside them.
constexpr std::string_view kOne =
    R"([{"file_path":"a.c","line_start":1,"line_end":2,"severity":"warning","title":"T","body_md":"B"}])";

TEST(ReadFindings, AnswerTable) {
  struct Case {
    std::string reply;
    int findings;  // -1: refused
  };
  const std::string one(kOne);
  // Blank space around the answer is tolerated, and so is one complete fence, opened by a bare ```
  // or by lower-case ```json. An upper-case tag, a closing fence without an opening one, or prose
  // on either side refuses the whole reply. Unknown keys such as confidence are ignored, while a
  // repeated key, a wrong type, an unknown severity or a line number of 4294967296, one past the
  // 32-bit range, is an error. The last row cuts the "]" off one copy and the "[" off another to
  // get an array of two equal findings, and both are kept.
  const std::vector<Case> cases = {
      {"[]", 0},
      {"```json\n" + one + "\n```", 1},
      {"```\n" + one + "\n```", 1},
      {"  \n" + one + "\n ", 1},
      {"```JSON\n" + one + "\n```", -1},
      {one + "\n```", -1},
      {"Here are the findings: " + one, -1},
      {one + " done", -1},
      {"", -1},
      {"{}", -1},
      {R"([{"file_path":"a","line_start":1,"line_end":1,"severity":"error","title":"t","body_md":"b"}])", -1},
      {R"([{"file_path":"a","line_start":"1","line_end":1,"severity":"nit","title":"t","body_md":"b"}])", -1},
      {R"([{"file_path":"a","line_start":-1,"line_end":1,"severity":"nit","title":"t","body_md":"b"}])", -1},
      {R"([{"file_path":"a","line_start":4294967296,"line_end":1,"severity":"nit","title":"t","body_md":"b"}])", -1},
      {R"([{"file_path":"a","file_path":"b","line_start":1,"line_end":1,"severity":"nit","title":"t","body_md":"b"}])",
       -1},
      {R"([{"line_start":1,"line_end":1,"severity":"nit","title":"t","body_md":"b"}])", -1},
      {R"([{"file_path":"a","line_start":1,"line_end":1,"severity":"nit","title":"t","body_md":"b",)"
       R"("suggested_edit":{"replacement":"x","line_range":[1]}}])",
       -1},
      {R"([{"file_path":"a","line_start":1,"line_end":1,"severity":"nit","title":"t","body_md":"b",)"
       R"("suggested_edit":{"replacement":"x","line_range":[1,2,3]}}])",
       -1},
      {R"([{"file_path":"a","line_start":1,"line_end":1,"severity":"nit","title":"t","body_md":"b",)"
       R"("rule_id":null,"suggested_edit":null,"confidence":0.9}])",
       1},
      {R"([["a",1,2,"critical","r","t","b",["x",[1,2]]], ["a",1,2,"nit",null,"t","b",null]])", 2},
      {one.substr(0, one.size() - 1) + "," + one.substr(1), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    try {
      auto found = llm_bridge::read_findings(c.reply);
      // A reply that should have been refused but parses also fails here, because its size can't
      // equal -1. That is why the try block needs no explicit failure after the call.
      EXPECT_EQ(static_cast<int>(found.size()), c.findings);
    } catch (const ReviewError& e) {
      // Reaching this handler is right just for the -1 rows, so an accepted row that throws fails
      // with the parser's message.
      EXPECT_EQ(c.findings, -1) << e.what();
      EXPECT_EQ(e.kind(), ReviewError::Kind::LlmResponseInvalid);
      // Searching backwards from position 0 can match at the very start and nowhere else, which
      // makes this a starts-with test. The text after the prefix may vary.
      EXPECT_EQ(std::string(e.what()).rfind("LLM response invalid: JSON parse failed: ", 0), 0u) << e.what();
    }
  }
  // A finding may also come as a positional array. The rule id is its fifth element and the edit
  // its eighth, the edit being a replacement followed by a two-number line range.
  auto two = llm_bridge::read_findings(
      R"([["a",1,2,"critical","r","t","b",["x",[1,2]]], ["a",1,2,"critical","r","t","b",["x",[1,2]]]])");
  EXPECT_EQ(two[0].suggested_edit, (SuggestedEdit{"x", {1, 2}}));
  EXPECT_EQ(two[0].rule_id, "r");
  EXPECT_EQ(two[0].id.size(), 36u);
  // Both entries are identical, so an id made from the content alone would collide here.
  EXPECT_NE(two[0].id, two[1].id);
  auto bare = llm_bridge::read_findings(std::string(kOne));
  // Keys that are left out must give empty optionals, not an empty string or an empty edit.
  EXPECT_FALSE(bare[0].rule_id);
  EXPECT_FALSE(bare[0].suggested_edit);
}

TEST(BuildFilePrompt, LinesInOrder) {
  diff::FileDiff f;
  f.path = "src/app.test.ts";
  diff::Hunk h;
  // The "@@ -3,1 +3,2 @@" header is printed from these four fields; it isn't recounted from the
  // lines of the hunk.
  h.old_start = 3;
  h.old_lines = 1;
  h.new_start = 3;
  h.new_lines = 2;
  h.lines = {{diff::LineKind::Context, "a"}, {diff::LineKind::Removed, "b"}, {diff::LineKind::Added, "c"}};
  f.hunks = {h};
  rules::ReviewerRules plain;
  // With default rules the two configuration lines vanish entirely instead of appearing with empty
  // values. Each diff line gets one prefix character, a space, "-" or "+", and the prompt ends
  // without a newline.
  EXPECT_EQ(llm_bridge::build_file_prompt(f, "ts", plain),
            "## File: src/app.test.ts\nLanguage: ts\n\n## Diff\n@@ -3,1 +3,2 @@\n a\n-b\n+c");
  rules::ReviewerRules r;
  // The paths are joined in the order given and printed as written, so "gen/" keeps its slash.
  r.ignore_paths = {"docs", "gen/"};
  r.severity_overrides = {{"sec", Severity::Critical}};
  EXPECT_EQ(llm_bridge::build_file_prompt(f, "ts", r),
            "## File: src/app.test.ts\nLanguage: ts\nConfigured ignore paths: docs, gen/\nSeverity overrides: sec -> "
            "critical\n\n## Diff\n@@ -3,1 +3,2 @@\n a\n-b\n+c");
  // The length pins the system prompt: an edit that changes its size fails here and has to be made
  // on purpose.
  EXPECT_EQ(llm_bridge::SYSTEM_PROMPT.size(), 757u);
}

TEST(EstimateCost, PriceTable) {
  struct Case {
    const char* model;
    std::uint64_t in, out;
    double usd;
  };
  // Rates are per million tokens, with input and output priced apart. The mixed-case name with a
  // suffix shows that matching ignores case and accepts longer names. Its 2,000,000 input tokens
  // cost 0.30, so the mini rate of 0.15 must win over the plain gpt-4o rate, which would give
  // 5.00. An unknown name still gets a price, 3.00 per million input tokens, and "haiku" alone
  // isn't enough to get the cheaper haiku price.
  const Case cases[] = {
      {"claude-3-5-haiku", 1'000'000, 1'000'000, 1.50},
      {"claude-sonnet", 1'000'000, 1'000'000, 18.00},
      {"GPT-4o-mini-2024", 2'000'000, 0, 0.30},
      {"gpt4o", 0, 1'000'000, 10.00},
      {"gpt-4o", 1'000'000, 0, 2.50},
      {"haiku", 1'000'000, 1'000'000, 18.00},
      {"mystery", 1'000'000, 0, 3.00},
      {"claude-sonnet", 0, 0, 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(llm_bridge::estimate_cost_usd(c.in, c.out, c.model), c.usd) << c.model;
}

Finding make(Severity s, std::optional<std::string> rule, std::string path, std::uint32_t line, std::string body = "b",
             std::uint32_t end = 0) {
  Finding f;
  // The id spells out path, line and body, so expected orders can be read directly: "b.c", 10 and
  // "b" give "b.c10b". It has to be built before path and body are moved from below.
  f.id = path + std::to_string(line) + body;
  f.severity = s;
  f.rule_id = std::move(rule);
  f.file_path = std::move(path);
  f.line_start = line;
  // An end of 0 stands for a finding on a single line.
  f.line_end = end ? end : line;
  f.title = "t";
  f.body_md = std::move(body);
  return f;
}

TEST(Aggregation, KeysOrderCapAndCounts) {
  const Finding base = make(Severity::Warning, "r", "a.c", 1);
  // The copies keep the id of base, "a.c1b", and differ just in the fields changed here, so each
  // comparison below tests those fields alone.
  Finding other_title = base;
  other_title.title = "other";
  other_title.severity = Severity::Nit;
  other_title.suggested_edit = SuggestedEdit{"x", {1, 1}};
  Finding other_end = base;
  other_end.line_end = 9;
  Finding no_rule = make(Severity::Nit, std::nullopt, "a.c", 1);
  Finding empty_rule = make(Severity::Nit, "", "a.c", 1);
  // Title, severity and suggested edit stay out of the key, so a reworded finding still counts as
  // a duplicate. The end line and the second argument are part of it, and a missing rule equals an
  // empty one.
  EXPECT_EQ(aggregator::dedupe_key("o/r", "s", base), aggregator::dedupe_key("o/r", "s", other_title));
  EXPECT_NE(aggregator::dedupe_key("o/r", "s", base), aggregator::dedupe_key("o/r", "s", other_end));
  EXPECT_EQ(aggregator::dedupe_key("o/r", "s", no_rule), aggregator::dedupe_key("o/r", "s", empty_rule));
  EXPECT_NE(aggregator::dedupe_key("o/r", "s", base), aggregator::dedupe_key("o/r", "t", base));
  EXPECT_EQ(aggregator::dedupe_key("o/r", "s", base).size(), 64u);

  // Seven findings go in and six come out, because other_title in the second group shares the key
  // of base in the first: duplicates are removed across groups.
  auto collated = aggregator::collate(
      {{base, make(Severity::Warning, std::nullopt, "b.c", 10), make(Severity::Warning, std::nullopt, "b.c", 2)},
       {other_title, make(Severity::Critical, "z", "z.c", 1), make(Severity::Warning, "r", "b.c", 1, "b2"),
        make(Severity::Nit, "a", "a.c", 1)}},
      "o/r", "s", 30);
  std::vector<std::string> ids;
  for (const auto& f : collated.findings) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z.c1b", "b.c2b", "b.c10b", "a.c1b", "b.c1b2", "a.c1b"}));
  EXPECT_EQ(collated.findings[3].severity, Severity::Warning);  // the first of the key stayed
  EXPECT_EQ((std::vector<std::uint64_t>{collated.total_findings, collated.critical, collated.warnings, collated.nits,
                                        collated.overflow_count}),
            (std::vector<std::uint64_t>{6, 1, 4, 1, 0}));

  std::vector<Finding> many;
  // This gives 15 findings of each severity. Every one has its own line, so none is dropped as a
  // duplicate before the cap applies.
  for (std::uint32_t i = 0; i < 45; ++i) many.push_back(make(static_cast<Severity>(i % 3), std::nullopt, "f", i));
  auto capped = aggregator::collate({many}, "o/r", "s", 30);
  EXPECT_EQ(capped.findings.size(), 30u);
  // The total counts the findings before the cap, while the three severity counts cover just those
  // kept: 45 in total, 30 kept, 15 overflowing.
  EXPECT_EQ(capped.total_findings, 45u);
  EXPECT_EQ(capped.overflow_count, 15u);
  EXPECT_EQ(capped.critical + capped.warnings + capped.nits, 30u);
  EXPECT_EQ(capped.nits, 0u);  // the least severe go first
  // A cap of 0 keeps nothing; it doesn't mean unlimited.
  auto none = aggregator::collate({many}, "o/r", "s", 0);
  EXPECT_TRUE(none.findings.empty());
  EXPECT_EQ(none.overflow_count, 45u);
  EXPECT_EQ(aggregator::collate({}, "o/r", "s", 30).total_findings, 0u);
}

// The real providers against local stand-ins of the Anthropic and OpenAI
// APIs: the request carries the system prompt, one user turn, the model, the
// token limit and the temperature; the answer's text and usage come back.
TEST(ProviderBackend, RealProvidersAgainstStandIns) {
  runtime::Runtime rt(1);
  rt.start();
  // The raw string keeps its backslashes, so this is text already escaped for use inside a JSON
  // string. With plain quotes the surrounding response would end its string at the first one and
  // fail to parse.
  const std::string answer =
      R"([{\"file_path\":\"a.c\",\"line_start\":1,\"line_end\":2,\"severity\":\"nit\",\"title\":\"T\",\"body_md\":\"B\"}])";
  testkit::HttpServer server;
  server.route("POST", "/v1/messages",
               testkit::HttpResponse::json(
                   200, R"({"id":"m","type":"message","role":"assistant","model":"m",)"
                        R"("content":[{"type":"text","text":")" +
                            answer +
                            R"("}],)"
                            R"("stop_reason":"end_turn","usage":{"input_tokens":120,"output_tokens":30}})"));
  server.route(
      "POST", "/v1/chat/completions",
      testkit::HttpResponse::json(
          200, R"({"id":"c","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,)"
               R"("message":{"role":"assistant","content":")" +
                   answer +
                   R"("},)"
                   R"("finish_reason":"stop"}],"usage":{"prompt_tokens":90,"completion_tokens":9,"total_tokens":99}})"));
  namespace adapters = agent::harness::adapters;
  adapters::anthropic::Settings a;
  a.model = "claude-sonnet-4-5";
  a.api_key = "sk-test";
  a.url = server.url() + "/v1/messages";
  a.max_tokens = 4096;
  a.temperature = 0.2f;
  adapters::openai_compat::Settings o;
  o.name = "OpenAI";
  o.model = "gpt-4o";
  o.api_key = "sk-test";
  o.url = server.url() + "/v1/chat/completions";
  o.max_tokens = 4096;
  o.temperature = 0.2f;
  struct Case {
    std::shared_ptr<agent::harness::ModelProvider> provider;
    std::uint64_t in, out;
  };
  // The token counts repeat the usage blocks above. The two APIs name them differently,
  // input_tokens and output_tokens against prompt_tokens and completion_tokens, and both must land
  // in the same two fields.
  const Case cases[] = {{adapters::anthropic::make_provider(a), 120, 30},
                        {adapters::openai_compat::make_provider(o), 90, 9}};
  diff::FileDiff file;
  file.path = "a.c";
  file.hunks.resize(1);
  file.hunks[0].lines = {{diff::LineKind::Added, "x"}};
  // Both providers talk to one server, so request i belongs to case i as long as each review makes
  // exactly one call.
  for (std::size_t i = 0; i < 2; ++i) {
    auto backend = provider_backend(cases[i].provider);
    auto review = runtime::block_on(rt, llm_bridge::review_file(*backend, file, "c", {}, "org", "rev"));
    ASSERT_EQ(review.findings.size(), 1u);
    EXPECT_EQ(review.tokens_in, cases[i].in);
    EXPECT_EQ(review.tokens_out, cases[i].out);
    auto sent = json::parse(server.requests().at(i).body);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->find("max_tokens")->as_u64(), 4096u);
    // The setting is a float, and 0.2f widened to double is about 0.200000003, so an exact
    // comparison with 0.2 would fail.
    EXPECT_NEAR(sent->find("temperature")->as_f64(), 0.2, 1e-6);
  }
  auto anthropic_body = json::parse(server.requests().at(0).body);
  // Anthropic takes the system prompt in a top-level field, which leaves the user turn as the
  // single message.
  EXPECT_EQ(anthropic_body->find("system")->as_string(), llm_bridge::SYSTEM_PROMPT);
  EXPECT_EQ(anthropic_body->find("messages")->as_array().size(), 1u);

  // a file without hunks costs no call; a refused call is the LLM error
  diff::FileDiff empty;
  empty.path = "b.c";
  auto backend = provider_backend(cases[0].provider);
  EXPECT_TRUE(runtime::block_on(rt, llm_bridge::review_file(*backend, empty, "c", {}, "o", "r")).findings.empty());
  // The loop made two requests, so an unchanged count proves that the file without hunks never
  // reached the server.
  EXPECT_EQ(server.request_count(), 2u);
  // Registering the route again replaces the earlier 200 answer. The file used below has a hunk,
  // so this time the call does go out.
  server.route("POST", "/v1/messages", testkit::HttpResponse::json(500, R"({"error":{"message":"boom"}})"));
  try {
    runtime::block_on(rt, llm_bridge::review_file(*backend, file, "c", {}, "o", "r"));
    FAIL() << "no error";
  } catch (const ReviewError& e) {
    EXPECT_EQ(e.kind(), ReviewError::Kind::Llm);
    EXPECT_EQ(std::string(e.what()).rfind("LLM error: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace corvanta::reviewer::engine
