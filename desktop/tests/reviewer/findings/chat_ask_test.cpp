#include "corvanta/log/log.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/log_capture.h"
#include "findings_fixture.h"
#include "reviewer/findings/findings_commands.h"

namespace corvanta::desktop::reviewer::findings {
namespace {

using app::json_quote;
using testkit::HttpResponse;
using testkit::ScopedEnv;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

std::string ask(const std::string& finding, const std::string& question) {
  return "{\"findingId\":" + json_quote(finding) + ",\"question\":" + json_quote(question) + "}";
}

// The Messages API stood in for on 127.0.0.1.
struct ChatAsk : ReviewerFindings {
  testkit::HttpServer anthropic;
  ScopedEnv base{"ANTHROPIC_BASE_URL", anthropic.url()};
  ScopedEnv key{"ANTHROPIC_API_KEY", "sk-ant-test"};
  std::string finding = seed_finding(seed_job(), "src/a.rs", std::nullopt, "Use `?`", "Line one\n**bold**");

  void answer(unsigned status, std::string body) {
    anthropic.route("POST", "/v1/messages", HttpResponse::json(status, std::move(body)));
  }
};

TEST_F(ChatAsk, SendsTheFindingAndTheQuestionAndReadsTheFirstText) {
  answer(200, R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text","text":"Because."},)"
              R"({"type":"text","text":"more"}],"usage":{"input_tokens":1,"output_tokens":1}})");
  log::init("corvanta_desktop=info");
  testkit::LogCapture logs;
  EXPECT_EQ(ok("reviewer_chat_ask", ask(finding, "Why?\nReally?")), R"({"answer":"Because."})");
  const auto requests = anthropic.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"model\":\"claude-haiku-4-5\",\"max_tokens\":1024,\"messages\":[{\"role\":\"user\",\"content\":"
            "\"## Finding\\n**File:** src/a.rs (lines 3\u20134)\\n**Severity:** warning\\n**Title:** Use `?`\\n\\n"
            "Line one\\n**bold**\\n\\n---\\n## User question\\nWhy?\\nReally?\"}]}");
  EXPECT_TRUE(logs.contains("reviewer_chat_ask: calling LLM finding_id=" + finding));
  EXPECT_FALSE(logs.contains("sk-ant-test"));
}

TEST_F(ChatAsk, AnswersAndFailuresOfTheApi) {
  struct Case {
    unsigned status;
    std::string body;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {200, R"({"content":[]})", true, R"x({"answer":"(no response)"})x"},
      {200, R"({"content":[{"type":"tool_use","id":"t"}]})", true, R"x({"answer":"(no response)"})x"},
      {200, R"({"content":[{"type":"text","text":""}]})", true, R"({"answer":""})"},
      {200, R"({})", true, R"x({"answer":"(no response)"})x"},
      {401, R"({"error":"bad key"})", false, R"(LLM error: HTTP 401 Unauthorized: {"error":"bad key"})"},
      {529, "busy", false, "LLM error: HTTP 529 <unknown status code>: busy"},
      {200, "not json", false, "LLM error: expected ident at line 1 column 2"},
  };
  log::init("corvanta_desktop=info");
  testkit::LogCapture logs;
  for (const Case& c : cases) {
    answer(c.status, c.body);
    const app::Reply r = h.call("reviewer_chat_ask", ask(finding, "q"));
    EXPECT_EQ(r.ok, c.ok) << c.body;
    EXPECT_EQ(r.text, c.text) << c.body;
  }
  EXPECT_FALSE(logs.contains("sk-ant-test"));
}

TEST_F(ChatAsk, ChecksComeBeforeTheRequest) {
  answer(200, R"({"content":[{"type":"text","text":"x"}]})");
  struct Case {
    std::string args, text;
  };
  const Case cases[] = {
      {ask("", ""), "empty parameter: finding_id"},
      {ask(finding, ""), "validation error: question must not be empty"},
      {ask(finding, repeat("\u00e9", 2001)), "validation error: question exceeds 2000 character limit"},
      {ask("missing", "q"), "not found: missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(err("reviewer_chat_ask", c.args), c.text) << c.args;
  {
    ScopedEnv empty{"ANTHROPIC_API_KEY", ""};
    EXPECT_EQ(err("reviewer_chat_ask", ask("missing", "q")), "not found: missing");
    EXPECT_EQ(err("reviewer_chat_ask", ask(finding, "q")),
              "LLM error: ANTHROPIC_API_KEY not configured \u2014 set it in Corvanta settings");
  }
  EXPECT_EQ(anthropic.requests().size(), 0u);
  EXPECT_EQ(ok("reviewer_chat_ask", ask(finding, repeat("\u00e9", 2000))), R"({"answer":"x"})");
  EXPECT_EQ(ok("reviewer_chat_ask", ask(finding, "   ")), R"({"answer":"x"})");
}

TEST_F(ChatAsk, TheRequestIsTimeLimited) {
  ScopedEnv limit{kChatTimeoutVariable, "1"};
  // the head comes, the body never ends
  auto stream = anthropic.stream("POST", "/v1/messages", {{"Content-Type", "application/json"}});
  const std::string text = err("reviewer_chat_ask", ask(finding, "q"));
  EXPECT_EQ(text.rfind("LLM error: ", 0), 0u) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvanta::desktop::reviewer::findings
