/*
 * Runs the Codex, Gemini and Ollama executors against fake command-line tools and a local HTTP
 * server, and feeds canned answers straight to the Gemini and Ollama parsers. A test usually sets
 * up the fakes and environment variables, builds an executor with create_executor, sends a prompt
 * through run(), then compares the Outcome with what the fakes and the server recorded. Base
 * addresses have to be in the environment before create_executor, which stores them in the
 * executor. Keys and tools are looked up later, so several tests change them between runs of one
 * executor. The API tests also check that keys and prompts stay out of curl's command line, where
 * other local users could read them.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "corvanta/agent/executors/codex.h"
#include "corvanta/agent/executors/gemini.h"
#include "corvanta/agent/executors/ollama.h"
#include "corvanta/json/parse.h"
#include "corvanta/testkit/http_server.h"
#include "fake_tools.h"

namespace corvanta::agent::executors {
namespace {

namespace asio = boost::asio;
using testing::FakeTools;
using testing::on_runtime;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::ScopedEnv;

// What one run left behind: a finished run fills result, and an ExecutorError leaves result empty
// and puts its text in error. Tests print error when result is unexpectedly missing.
struct Outcome {
  std::optional<ExecutionResult> result;
  std::string error;
};

// Runs one prompt to its end and turns an ExecutorError into text, so a test can compare failures
// as plain strings. The empty braces pass a default cancellation token; a test that cancels has to
// call execute itself.
Outcome run(const Executor& e, std::string prompt, std::optional<std::string> system_prompt = std::nullopt,
            std::optional<std::string> dir = std::nullopt) {
  // The lambda captures by reference and is called at once. Its captures live in the temporary
  // closure, not in the coroutine frame, so the coroutine must finish within this return
  // statement, which it does because on_runtime hands back the finished Outcome.
  return on_runtime([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    try {
      // Both the call and the await sit inside the try, so an error is caught whether it is thrown
      // at the start or while the operation runs.
      auto op = e.execute(prompt, system_prompt, dir, {});
      o.result = co_await std::move(op);
    } catch (const ExecutorError& err) {
      o.error = err.what();
    }
    co_return o;
  }());
}

// The counterpart of run() for plain synchronous calls. When nothing is thrown it returns a marker
// that matches no expected message, so a missing error fails the comparison. Exceptions of other
// types pass through.
std::string error_of(auto&& f) {
  try {
    f();
  } catch (const ExecutorError& e) {
    return e.what();
  }
  return "<no error>";
}

// A `curl` first on PATH that records its command line and runs the real one.
void curl_wrapper(FakeTools& fake) { fake.tool("curl", "exec /usr/bin/curl \"$@\"", false); }

// Everything a local user could read of any child: its command lines.
std::string all_cmdlines(const FakeTools& fake) {
  // One line per recorded run, so a single search covers every child that was started through a
  // fake tool.
  std::string all;
  for (int i = 0; i < fake.runs(); ++i) all += fake.cmdline(i) + "\n";
  return all;
}

// Parses the body so that tests compare JSON values and not raw text. A body that doesn't parse is
// reported with its content and replaced by a default value, which avoids dereferencing an empty
// result.
json::Value body_of(const HttpRequest& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

// --- Codex -----------------------------------------------------------------

TEST(CodexExecutor, RunsTheCodexToolWithItsArgumentForm) {
  FakeTools fake;
  // Both keys are set in the parent, so the two env_has checks below show that the child receives
  // its own provider's key and not the other one.
  ScopedEnv key("OPENAI_API_KEY", "sk-openai");
  ScopedEnv other("ANTHROPIC_API_KEY", "sk-ant");
  fake.tool("codex", "echo '  done  '");
  // Both tools are present here; "wrong tool" in the output would mean that codex no longer takes
  // precedence over openai.
  fake.tool("openai", "echo wrong tool");
  auto e = create_executor(ExecutorType::Codex, default_executor_config());
  auto o = run(*e, "write it", "be terse", fake.work().string());
  ASSERT_TRUE(o.result) << o.error;
  EXPECT_EQ(o.result->output, "done");
  // Plain text output carries no token counts, and usage stays unset instead of becoming zeros.
  EXPECT_FALSE(o.result->usage);
  EXPECT_EQ(fake.argv(),
            (std::vector<std::string>{"--model", "gpt-4o", "--system", "be terse", "--prompt", "write it"}));
  // With this tool the prompt travels as an argument, which is why its length is limited; nothing
  // is piped in.
  EXPECT_EQ(fake.stdin_text(), "");
  EXPECT_TRUE(fake.env_has("OPENAI_API_KEY"));
  EXPECT_FALSE(fake.env_has("ANTHROPIC_API_KEY"));
  EXPECT_EQ(e->availability_info(), "CLI: " + (fake.bin() / "codex").string());
  EXPECT_EQ(e->name(), "OpenAI/Codex");
  EXPECT_EQ(e->model(), "gpt-4o");
}

// With only openai on PATH the executor falls back to it and switches to that tool's subcommand
// form. The script is then replaced twice under the same executor: exit code 2 yields the trimmed
// error output as the message, and exit code 0 with nothing on standard output is still a failure.
TEST(CodexExecutor, TheOlderOpenAiToolAndFailures) {
  FakeTools fake;
  fake.tool("openai", "echo answer");
  auto e = create_executor(ExecutorType::Codex, default_executor_config());
  auto o = run(*e, "q");
  ASSERT_TRUE(o.result) << o.error;
  EXPECT_EQ(fake.argv(),
            (std::vector<std::string>{"api", "chat", "completions", "create", "--model", "gpt-4o", "--user", "q"}));
  fake.tool("openai", "echo ' bad request ' >&2; exit 2");
  EXPECT_EQ(run(*e, "q").error, "OpenAI CLI error: bad request");
  // a tool that says nothing on its output answered nothing
  fake.tool("openai", "echo only-err >&2");
  EXPECT_EQ(run(*e, "q").error, "OpenAI CLI answered with no content");
}

TEST(CodexExecutor, APromptTooLongForOneArgumentFailsBeforeTheStart) {
  FakeTools fake;
  fake.tool("codex", "echo ok");
  auto e = create_executor(ExecutorType::Codex, default_executor_config());
  // Linux limits a single argument to 131072 bytes including its terminating zero byte, so 131071
  // characters is the longest prompt that fits. 200000 is refused with a message that names the
  // tool and the size.
  EXPECT_EQ(run(*e, std::string(200'000, 'x')).error, "Prompt too long for the codex command line: 200000 bytes");
  EXPECT_TRUE(run(*e, std::string(131'071, 'x')).result) << "the longest argument the kernel takes";
  // Only the prompt that fits was recorded, which proves the long one was refused before any
  // process started.
  EXPECT_EQ(fake.runs(), 1);
}

// No codex or openai tool is faked here, so the key in the environment makes the executor use the
// HTTP API, with curl as the client.
TEST(CodexExecutor, ApiThroughCurlWithTheKeyOnStandardInput) {
  FakeTools fake;
  curl_wrapper(fake);
  HttpServer server;
  ScopedEnv base("OPENAI_BASE_URL", server.url());
  ScopedEnv key("OPENAI_API_KEY", "sk-very-secret");
  struct Case {
    // The server's answer and what the run must make of it. When result is empty, error holds the
    // start of the expected message.
    std::string answer;
    std::optional<ExecutionResult> result;
    std::string error;
  };
  // The less obvious rows: a null usage gives counts of 0 and 0 and not an unset usage, an empty
  // content is reported with its finish reason when there is one, and an error that is a bare
  // string has no message to show and becomes "Unknown error".
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":"Hi there"}}],"usage":{"prompt_tokens":7,"completion_tokens":3}})",
       ExecutionResult{"Hi there", ExecutionUsage{7, 3, std::nullopt, std::nullopt}, 0, std::nullopt}, ""},
      {R"({"choices":[]})", std::nullopt, "OpenAI API answered with no content"},
      {R"({"choices":[{"message":{"content":""},"finish_reason":"content_filter"}]})", std::nullopt,
       "OpenAI API answered with no content (finish reason: content_filter)"},
      {R"({"choices":[{"message":{"content":"x"}}],"usage":null})",
       ExecutionResult{"x", ExecutionUsage{0, 0, std::nullopt, std::nullopt}, 0, std::nullopt}, ""},
      {R"({"error":{"message":"Incorrect API key"}})", std::nullopt, "OpenAI API error: Incorrect API key"},
      {R"({"error":"flat"})", std::nullopt, "OpenAI API error: Unknown error"},
      {"<html>", std::nullopt, "Failed to parse OpenAI API response: "},
  };
  auto e = create_executor(ExecutorType::Codex, default_executor_config());
  EXPECT_EQ(e->availability_info(), "API: OPENAI_API_KEY set");
  for (const auto& c : cases) {
    // Registering the route again replaces the previous answer, so one executor can go through all
    // the cases.
    server.route("POST", "/v1/chat/completions", HttpResponse::json(200, c.answer));
    auto o = run(*e, "secret prompt", "sys", fake.work().string());
    if (c.result) {
      ASSERT_TRUE(o.result) << c.answer << " -> " << o.error;
      EXPECT_EQ(o.result->output, c.result->output);
      EXPECT_EQ(o.result->usage, c.result->usage);
    } else {
      // Only the start is compared, because the parse failure ends in the parser's own text.
      EXPECT_TRUE(o.error.starts_with(c.error)) << c.answer << " -> " << o.error;
    }
  }
  const auto requests = server.requests();
  // One request per case: failed answers are not retried, and no extra request is sent to check
  // the server first.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-very-secret");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(body_of(requests[0]),
            *json::parse(R"({"max_tokens":4096,"messages":[{"content":"sys","role":"system"},)"
                         R"({"content":"secret prompt","role":"user"}],"model":"gpt-4o","temperature":0.7})"));
  // The two absence checks would also pass if nothing had been recorded. Finding --data-binary
  // shows that curl's arguments really were captured.
  const std::string cmdlines = all_cmdlines(fake);
  EXPECT_EQ(cmdlines.find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(cmdlines.find("secret prompt"), std::string::npos);
  EXPECT_NE(cmdlines.find("--data-binary"), std::string::npos);

  // a key handed to the executor (an agent run's providers.json key) goes
  // before the daemon's
  ExecutorConfig config = default_executor_config();
  config.environment = {{"OPENAI_API_KEY", "sk-from-providers"}};
  auto keyed = create_executor(ExecutorType::Codex, config);
  // The last case left "<html>" as the answer, so a valid one has to be registered before this run
  // can succeed.
  server.route("POST", "/v1/chat/completions", HttpResponse::json(200, cases[0].answer));
  ASSERT_TRUE(run(*keyed, "hi", std::nullopt, fake.work().string()).result);
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sk-from-providers");
  EXPECT_EQ(all_cmdlines(fake).find("sk-from-providers"), std::string::npos);
}

TEST(CodexExecutor, TheTimeLimitStopsCurl) {
  FakeTools fake;
  curl_wrapper(fake);
  HttpServer server;
  ScopedEnv base("OPENAI_BASE_URL", server.url());
  ScopedEnv key("OPENAI_API_KEY", "sk");
  // The server starts a streamed answer that nothing is written to, so only the one-second limit
  // can end the run.
  auto never = server.stream("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}});
  ExecutorConfig config = default_executor_config();
  config.timeout_secs = 1;
  auto e = create_executor(ExecutorType::Codex, config);
  EXPECT_EQ(run(*e, "q").error, "OpenAI API call timed out after 1 seconds");
  // Returning an error is not enough: curl's process group has to be gone too, or a stalled
  // request would outlive its run.
  EXPECT_TRUE(fake.wait_group_gone());
}

TEST(CodexExecutor, WithoutToolOrKey) {
  FakeTools fake;
  ScopedEnv key("OPENAI_API_KEY", std::nullopt);
  auto e = create_executor(ExecutorType::Codex, default_executor_config());
  EXPECT_FALSE(e->is_available());
  // Without a tool or a key, availability_info throws and doesn't return a text; run() reports the
  // same state with a shorter message.
  EXPECT_EQ(error_of([&] { (void)e->availability_info(); }),
            "OpenAI/Codex not available: CLI not found and no API key set");
  EXPECT_EQ(run(*e, "q").error, "OpenAI/Codex not available");
  // The executor is not rebuilt, so this also shows that the key is looked up at each query. Only
  // the presence of the variable matters here, unlike read_api_key_env, which skips empty values.
  ScopedEnv empty("OPENAI_API_KEY", "");
  EXPECT_TRUE(e->is_available()) << "an empty key counts";
}

// --- Gemini ----------------------------------------------------------------

TEST(GeminiExecutor, RunsTheToolWithJsonOutputAndReadsItsStatistics) {
  FakeTools fake;
  ScopedEnv key("GEMINI_API_KEY", "gk");
  // Usage is summed over the models: prompt 3 + 1 = 4 and candidates 4 + 1 = 5, while cached is 2
  // because only "a" reports it. The entry "c" is a number, not an object, and is skipped without
  // failing the answer.
  fake.tool("gemini", R"(cat <<'OUT'
{"response":"Paris","stats":{"models":{"a":{"tokens":{"prompt":3,"candidates":4,"cached":2}},"b":{"tokens":{"prompt":1,"candidates":1}},"c":5}}}
OUT)");
  auto e = create_executor(ExecutorType::Gemini, default_executor_config());
  auto o = run(*e, "capital?", "answer shortly", fake.work().string());
  ASSERT_TRUE(o.result) << o.error;
  EXPECT_EQ(o.result->output, "Paris");
  EXPECT_EQ(o.result->usage, (ExecutionUsage{4, 5, 2, std::nullopt}));
  // This tool gets no separate system argument: the system prompt is put in front of the user's
  // prompt with a separator line, and both go into the single -p value.
  EXPECT_EQ(fake.argv(),
            (std::vector<std::string>{"--model", "gemini-2.0-flash", "-p", "answer shortly\n\n---\n\ncapital?",
                                      "--output-format", "json", "--yolo"}));
  EXPECT_TRUE(fake.env_has("GEMINI_API_KEY"));
  // The child reports its resolved directory, so the expected path is resolved as well; a
  // temporary directory reached through a symbolic link would otherwise not match.
  EXPECT_EQ(fake.cwd(), std::filesystem::canonical(fake.work()).string());
  auto empty_system = run(*e, "capital?", "");
  ASSERT_TRUE(empty_system.result);
  // Run 1 is the second start, and index 3 is the value after "--model", the model name and "-p".
  EXPECT_EQ(fake.argv(1)[3], "capital?") << "an empty system prompt is dropped";
  // One byte over the longest argument that fits. The run count stays at 2, so the tool was not
  // started for it.
  EXPECT_EQ(run(*e, std::string(131'072, 'x')).error, "Prompt too long for the gemini command line: 131072 bytes");
  EXPECT_EQ(fake.runs(), 2);
}

TEST(GeminiExecutor, ToolFailuresNameTheExit) {
  FakeTools fake;
  auto e = create_executor(ExecutorType::Gemini, default_executor_config());
  fake.tool("gemini", "echo ' quota ' >&2; exit 1");
  EXPECT_EQ(run(*e, "q").error, "Gemini CLI exited with error (code Some(1)): quota");
  // A process killed by a signal has no exit code, hence "None". It also wrote nothing to its
  // error output, so the message ends right after the colon and space.
  fake.tool("gemini", "kill -9 $$");
  EXPECT_EQ(run(*e, "q").error, "Gemini CLI exited with error (code None): ");
}

TEST(GeminiExecutor, ReadsTheToolsOutput) {
  struct Case {
    std::string out;
    std::string output;
    std::optional<ExecutionUsage> usage;
    std::string error;
  };
  // Text that isn't JSON is trimmed and used as the answer, and JSON whose response is not a
  // string is returned whole. A cached count alone gives no usage, and a negative count is read as
  // 0, so 1 and -1 become 1 and 0.
  const std::vector<Case> cases = {
      {"hello\n", "hello", std::nullopt, ""},
      {R"({"response": 5})", R"({"response": 5})", std::nullopt, ""},
      {R"({"response":"r","stats":{"models":{"m":{"tokens":{"cached":9}}}}})", "r", std::nullopt, ""},
      {R"({"response":"r","stats":{"models":{"m":{"tokens":{"prompt":1,"candidates":-1}}}}})", "r",
       ExecutionUsage{1, 0, std::nullopt, std::nullopt}, ""},
      {R"({"error":{"message":"no quota"}})", "", std::nullopt, "Gemini error: no quota"},
      {R"({"error":{}})", "", std::nullopt, "Gemini error: Unknown Gemini error"},
  };
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      EXPECT_EQ(error_of([&] { (void)gemini::read_gemini_cli_output(c.out); }), c.error);
      continue;
    }
    auto r = gemini::read_gemini_cli_output(c.out);
    EXPECT_EQ(r.output, c.output) << c.out;
    EXPECT_EQ(r.usage, c.usage) << c.out;
  }
}

TEST(GeminiExecutor, ReadsTheApiAnswer) {
  struct Case {
    std::string body;
    std::string output;
    std::optional<ExecutionUsage> usage;
    std::string error;
  };
  // For an answer without text the most specific reason is reported: a block reason goes before
  // "no candidates", and a finish reason before "no text". An error object without a message falls
  // back to "API error".
  const std::vector<Case> cases = {
      {R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"cachedContentTokenCount":1}})",
       "hi", ExecutionUsage{5, 2, 1, std::nullopt}, ""},
      // an answer without text is a failure that says why, never an empty reply
      {R"({"candidates":[],"usageMetadata":{}})", "", std::nullopt,
       "Gemini API answered with no content (no candidates)"},
      {R"({"promptFeedback":{"blockReason":"SAFETY"}})", "", std::nullopt,
       "Gemini API answered with no content (prompt blocked: SAFETY)"},
      {R"({"candidates":[{"content":{"parts":[]}}]})", "", std::nullopt, "Gemini API answered with no content (no text)"},
      {R"({"candidates":[{"finishReason":"MAX_TOKENS","content":{"parts":[{"text":""}]}}]})", "", std::nullopt,
       "Gemini API answered with no content (finish reason: MAX_TOKENS)"},
      {R"({"error":{"message":"API key not valid"}})", "", std::nullopt, "Gemini API error: API key not valid"},
      {R"({"error":{"code":400}})", "", std::nullopt, "Gemini API error: API error"},
      {"not json", "", std::nullopt, "Failed to parse Gemini API response: "},
  };
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      // A prefix comparison, since the row with invalid JSON ends in parser text that is not fixed
      // here.
      EXPECT_TRUE(error_of([&] { (void)gemini::read_gemini_api_answer(c.body); }).starts_with(c.error)) << c.body;
      continue;
    }
    auto r = gemini::read_gemini_api_answer(c.body);
    EXPECT_EQ(r.output, c.output) << c.body;
    EXPECT_EQ(r.usage, c.usage) << c.body;
  }
}

TEST(GeminiExecutor, ApiThroughCurlWithTheKeyBearingUrlOnStandardInput) {
  FakeTools fake;
  curl_wrapper(fake);
  HttpServer server;
  ScopedEnv base("GEMINI_BASE_URL", server.url());
  // GOOGLE_API_KEY takes precedence, so a value inherited from the developer's shell would replace
  // the key this test expects.
  ScopedEnv google("GOOGLE_API_KEY", std::nullopt);
  ScopedEnv key("GEMINI_API_KEY", "gk-secret");
  server.route("POST", "/v1beta/models/gemini-2.0-flash:generateContent",
               HttpResponse::json(200, R"({"candidates":[{"content":{"parts":[{"text":"Bonjour"}]}}]})"));
  auto e = create_executor(ExecutorType::Gemini, default_executor_config());
  EXPECT_TRUE(e->is_available());
  EXPECT_EQ(e->availability_info(), "API: GOOGLE_API_KEY or GEMINI_API_KEY set");
  auto o = run(*e, "say hello", "", fake.work().string());
  ASSERT_TRUE(o.result) << o.error;
  EXPECT_EQ(o.result->output, "Bonjour");
  EXPECT_FALSE(o.result->usage);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // This API takes the key in the query string, which makes the whole URL a secret. It therefore
  // has to reach curl through standard input, as the command line checks below confirm.
  EXPECT_EQ(requests[0].target, "/v1beta/models/gemini-2.0-flash:generateContent?key=gk-secret");
  // the API path keeps an empty system prompt's separator
  EXPECT_EQ(body_of(requests[0]),
            *json::parse(R"({"contents":[{"parts":[{"text":"\n\n---\n\nsay hello"}],"role":"user"}],)"
                         R"("generationConfig":{"maxOutputTokens":8192,"temperature":0.7}})"));
  const std::string cmdlines = all_cmdlines(fake);
  EXPECT_EQ(cmdlines.find("gk-secret"), std::string::npos);
  EXPECT_EQ(cmdlines.find("say hello"), std::string::npos);

  // an empty GOOGLE_API_KEY wins over GEMINI_API_KEY
  ScopedEnv empty_google("GOOGLE_API_KEY", "");
  // The same executor picks up the changed variable on its next run. The run still succeeds
  // because the test server doesn't check the key; only the recorded target shows which one was
  // sent.
  ASSERT_TRUE(run(*e, "again").result);
  EXPECT_EQ(server.requests().back().target, "/v1beta/models/gemini-2.0-flash:generateContent?key=");
}

TEST(GeminiExecutor, LookupAndAvailability) {
  FakeTools fake;
  ScopedEnv google("GOOGLE_API_KEY", std::nullopt);
  ScopedEnv key("GEMINI_API_KEY", std::nullopt);
  auto e = create_executor(ExecutorType::Gemini, default_executor_config());
  EXPECT_FALSE(e->is_available());
  EXPECT_EQ(error_of([&] { (void)e->availability_info(); }),
            "Gemini not available: CLI not found and no API key set. Install CLI with: npm install -g "
            "@google/gemini-cli");
  EXPECT_EQ(run(*e, "q").error, "Gemini not available: no CLI and no API key");
  // The lookup also tries npm's per-user directory under HOME, so a tool there is found although
  // it is not on PATH.
  auto home_tool = fake.home() / ".npm-global/bin/gemini";
  testkit::write_file(home_tool, "#!/bin/sh\n");
  EXPECT_EQ(gemini::find_gemini_cli(), home_tool.string());
  {
    // Without HOME there is no per-user directory to try, so the lookup fails even though the file
    // still exists. The variable comes back at the end of this block.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(error_of([] { (void)gemini::find_gemini_cli(); }),
              "Gemini CLI not found (install: npm install -g @google/gemini-cli)");
  }
  auto tool = fake.tool("gemini", "echo");
  EXPECT_EQ(gemini::find_gemini_cli(), tool.string()) << "which comes first";
  EXPECT_EQ(e->availability_info(), "CLI: " + tool.string());
  EXPECT_EQ(e->name(), "Gemini");
}

// --- Ollama ----------------------------------------------------------------

ExecutorConfig ollama_config(const std::string& model = "llama3.2") {
  ExecutorConfig c = default_executor_config();
  c.ollama_model = model;
  return c;
}

TEST(OllamaExecutor, ServerUpUsesTheGenerateApiEvenWithoutTheTool) {
  FakeTools fake;
  curl_wrapper(fake);
  HttpServer server;
  // The trailing slash must be dropped, or the paths would start with "//api" and miss the routes
  // below.
  ScopedEnv base("OLLAMA_BASE_URL", server.url() + "/");
  // The executor asks this address first; a 200 makes it use the HTTP API, and otherwise it turns
  // to the tool.
  server.route("GET", "/api/tags", HttpResponse::json(200, R"({"models":[]})"));
  server.route("POST", "/api/generate",
               HttpResponse::json(200, R"({"response":" Hi ","prompt_eval_count":4,"eval_count":2,"done":true})"));
  auto e = create_executor(ExecutorType::Ollama, ollama_config("qwen3"));
  // Availability and execution differ here: is_available needs the tool, while execute only needs
  // a server that answers.
  EXPECT_FALSE(e->is_available()) << "no tool, even with the server up";
  auto o = run(*e, "hello", std::nullopt, fake.work().string());
  ASSERT_TRUE(o.result) << o.error;
  // API text keeps its surrounding spaces, unlike the tool's output, which is trimmed.
  EXPECT_EQ(o.result->output, " Hi ");
  EXPECT_EQ(o.result->usage, (ExecutionUsage{4, 2, std::nullopt, std::nullopt}));
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The probe comes first, so the last request is the one to look at. A missing system prompt is
  // sent as an empty string.
  EXPECT_EQ(
      body_of(requests.back()),
      *json::parse(R"({"model":"qwen3","options":{"temperature":0.7},"prompt":"hello","stream":false,"system":""})"));
  EXPECT_EQ(all_cmdlines(fake).find("hello"), std::string::npos);
}

TEST(OllamaExecutor, CancelStopsCurl) {
  FakeTools fake;
  curl_wrapper(fake);
  HttpServer server;
  ScopedEnv base("OLLAMA_BASE_URL", server.url());
  server.route("GET", "/api/tags", HttpResponse::json(200, "{}"));
  auto never = server.stream("POST", "/api/generate", {{"Content-Type", "application/json"}});
  auto e = create_executor(ExecutorType::Ollama, ollama_config());
  runtime::CancellationToken token;
  // run 0 is the probe, run 1 the generate request
  auto waiter = std::async(std::launch::async, [&] {
    if (never->wait_open()) token.cancel();
  });
  auto o = on_runtime([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    try {
      // Called directly and not through run(), which passes its own token and keeps only the
      // error's text, not its cancelled flag.
      auto op = e->execute("p", std::nullopt, std::nullopt, token);
      out.result = co_await std::move(op);
    } catch (const ExecutorError& err) {
      out.error = err.what();
      EXPECT_TRUE(err.cancelled());
    }
    co_return out;
  }());
  waiter.get();
  EXPECT_EQ(o.error, "Ollama API run cancelled");
  ASSERT_EQ(fake.runs(), 2);
  // Index 1 selects the curl of the generate request, the one that was still waiting when the
  // token was cancelled.
  EXPECT_TRUE(fake.wait_group_gone(1));
}

TEST(OllamaExecutor, ReadsTheGenerateAnswer) {
  struct Case {
    std::string body;
    std::string output;
    std::optional<ExecutionUsage> usage;
    std::string error;
  };
  // Usage needs both counts, so a prompt count alone leaves it unset. The error member is printed
  // as JSON: a string keeps its quotes, and an object keeps its members in their original order,
  // here "b" before "a".
  const std::vector<Case> cases = {
      {R"({"response":"a","prompt_eval_count":1,"eval_count":2})", "a",
       ExecutionUsage{1, 2, std::nullopt, std::nullopt}, ""},
      {R"({"response":"a","prompt_eval_count":1})", "a", std::nullopt, ""},
      {R"({"response":7})", "", std::nullopt, "Ollama API answered with no content"},
      {R"({"response":""})", "", std::nullopt, "Ollama API answered with no content"},
      {R"({"error":"model 'x' not found"})", "", std::nullopt, R"(Ollama API error: "model 'x' not found")"},
      {R"({"error":{"b":1,"a":2}})", "", std::nullopt, R"(Ollama API error: {"b":1,"a":2})"},
      {"", "", std::nullopt, "Failed to parse Ollama API response: "},
  };
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      EXPECT_TRUE(error_of([&] { (void)ollama::read_ollama_answer(c.body); }).starts_with(c.error))
          << error_of([&] { (void)ollama::read_ollama_answer(c.body); });
      continue;
    }
    auto r = ollama::read_ollama_answer(c.body);
    EXPECT_EQ(r.output, c.output) << c.body;
    EXPECT_EQ(r.usage, c.usage) << c.body;
  }
}

TEST(OllamaExecutor, ServerDownPipesTheTextIntoTheTool) {
  FakeTools fake;
  HttpServer server;  // answers 404 to the probe: down
  ScopedEnv base("OLLAMA_BASE_URL", server.url());
  auto tool = fake.tool("ollama", "echo ' local answer '");
  auto e = create_executor(ExecutorType::Ollama, ollama_config());
  EXPECT_FALSE(e->is_available());
  // The message names the tool that was found, so a stopped server can be told apart from a
  // missing installation.
  EXPECT_EQ(error_of([&] { (void)e->availability_info(); }),
            "Ollama CLI found at " + tool.string() + " but server is not running. Start with: ollama serve");
  auto o = run(*e, "the prompt", "rules");
  ASSERT_TRUE(o.result) << o.error;
  EXPECT_EQ(o.result->output, "local answer");
  // Only the subcommand and model are arguments. The prompt goes in through standard input, so the
  // limit for a single argument doesn't apply to it.
  EXPECT_EQ(fake.argv(), (std::vector<std::string>{"run", "llama3.2"}));
  EXPECT_EQ(fake.stdin_text(), "System: rules\n\nUser: the prompt");
  fake.tool("ollama", "echo 'no such model' >&2; exit 1");
  EXPECT_EQ(run(*e, "p").error, "Ollama CLI error: no such model");
  // Without a system prompt the text is piped as it is, with no "User:" label. Index 1 is the
  // tool's second run: curl is not wrapped in this test, so the probes are not recorded.
  EXPECT_EQ(fake.stdin_text(1), "p");
}

TEST(OllamaExecutor, NeitherServerNorTool) {
  FakeTools fake;
  // No route is registered, so the probe fails and the missing tool leaves nothing to fall back
  // on.
  HttpServer server;
  ScopedEnv base("OLLAMA_BASE_URL", server.url());
  auto e = create_executor(ExecutorType::Ollama, ollama_config());
  EXPECT_EQ(run(*e, "p").error, "Ollama not available");
  EXPECT_EQ(error_of([&] { (void)e->availability_info(); }), "Ollama CLI not found in PATH");
  EXPECT_EQ(e->model(), "llama3.2");
  EXPECT_EQ(e->name(), "Ollama");
}

TEST(OllamaExecutor, TheServerAddressDefaultsToTheLocalPort) {
  ScopedEnv base("OLLAMA_BASE_URL", std::nullopt);
  auto e = create_executor(ExecutorType::Ollama, ollama_config());
  // The cast to a reference throws if the factory returns another type, so the test fails instead
  // of reading a wrong object.
  EXPECT_EQ(dynamic_cast<ollama::OllamaExecutor&>(*e).base_url, "http://localhost:11434");
}

}  // namespace
}  // namespace corvanta::agent::executors
