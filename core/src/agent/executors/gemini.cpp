/*
 * Sends a prompt through the Gemini command-line tool when it is installed, and otherwise through
 * the Gemini HTTP API with curl as a child process. execute chooses on each call, and is_available
 * and availability_info follow the same order: tool first, key second. Either way a captured child
 * run hands its standard output to a reader that yields the text and token counts, and the run
 * function then fills in the duration. The executor's own environment map serves both ways: it is
 * laid over the tool's environment and is searched first for an API key.
 */
#include "corvanta/agent/executors/gemini.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "agent/executors/child_run.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::executors::gemini {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ed = executors::detail;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::executors::gemini"); }

// GOOGLE_API_KEY wins when both variables are set. Only the process environment is read here.
std::optional<std::string> gemini_key() {
  if (auto k = text::utf8_env("GOOGLE_API_KEY")) return k;
  return text::utf8_env("GEMINI_API_KEY");
}

// The executor's own key (from providers.json) before the daemon's.
std::optional<std::string> api_key(const GeminiExecutor& self) {
  // Both names are tried in the executor's own map before the process environment, so its own
  // GEMINI_API_KEY beats a GOOGLE_API_KEY of the daemon. An empty entry counts as absent.
  for (const char* name : {"GOOGLE_API_KEY", "GEMINI_API_KEY"}) {
    if (auto it = self.environment.find(name); it != self.environment.end() && !it->second.empty()) return it->second;
  }
  return gemini_key();
}

// Some(n) for an exit code, None for a death by signal.
std::string code_text(const process::ExitStatus& s) {
  return s.signal != 0 ? std::string("None") : fmt::format("Some({})", s.code);
}

// The texts are taken by value because a coroutine keeps its parameters in its frame across the
// wait. self is only a reference, so the executor must outlive the run.
asio::awaitable<ExecutionResult> run_cli(const GeminiExecutor& self, std::string path, std::string prompt,
                                         std::optional<std::string> system_prompt,
                                         std::optional<std::string> working_dir, runtime::CancellationToken cancel) {
  const auto start = std::chrono::steady_clock::now();
  lg().info("Executing with Gemini CLI: {}", path);
  // The tool takes a single text, so the system prompt goes in front, set off by a line of three
  // dashes with a blank line on either side. An empty system prompt adds nothing.
  std::string text = system_prompt && !system_prompt->empty() ? fmt::format("{}\n\n---\n\n{}", *system_prompt, prompt)
                                                              : std::move(prompt);
  // the tool reads its prompt only from its arguments
  ed::check_argument_size("gemini", text);
  // text is moved away here, so the size check has to come before. read_gemini_cli_output counts
  // on the JSON output format asked for in these arguments.
  process::Command cmd{path, {"--model", self.model_name, "-p", std::move(text), "--output-format", "json", "--yolo"}};
  cmd.cwd = ed::working_folder(working_dir);
  cmd.env = ed::tool_environment({"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_APPLICATION_CREDENTIALS"});
  // Comes after tool_environment has built the base, so that the executor's own values are the
  // last ones set.
  for (const auto& [name, value] : self.environment) cmd.env.set(name, value);
  // The prompt is already among the arguments, so the child gets an empty input.
  cmd.input = std::string();
  ed::Captured run;
  try {
    auto op = ed::run_captured(std::move(cmd), std::chrono::seconds(self.timeout_secs), cancel, "Gemini CLI");
    run = co_await std::move(op);
  } catch (const process::Error& e) {
    throw ExecutorError(fmt::format("Failed to spawn Gemini CLI: {}", e.what()));
  }
  // Tested before the exit status, so that a run cut off by the time limit is reported as a
  // timeout and not as a failed exit.
  if (run.timed_out) throw ExecutorError(fmt::format("Gemini CLI timed out after {} seconds", self.timeout_secs));
  if (!run.result.status.success()) {
    throw ExecutorError(fmt::format("Gemini CLI exited with error (code {}): {}", code_text(run.result.status),
                                    ed::clean_text(run.result.err)));
  }
  // Can still throw after a successful exit: for an error object in the output, or for no text at
  // all.
  ExecutionResult result = read_gemini_cli_output(run.result.out);
  result.duration_ms = ed::elapsed_ms(start);
  co_return result;
}

asio::awaitable<ExecutionResult> run_api(const GeminiExecutor& self, std::string prompt,
                                         std::optional<std::string> system_prompt,
                                         std::optional<std::string> working_dir, runtime::CancellationToken cancel) {
  const auto start = std::chrono::steady_clock::now();
  // execute has only checked that a key exists; the value itself is fetched here, by the same
  // rules.
  const std::optional<std::string> key = api_key(self);
  if (!key) throw ExecutorError("No Gemini API key found (set GEMINI_API_KEY)");
  lg().info("Executing with Gemini API (model: {})", self.model_name);
  // The request carries system prompt and prompt as one user text, with the same separator as in
  // run_cli.
  std::string text = system_prompt ? fmt::format("{}\n\n---\n\n{}", *system_prompt, prompt) : std::move(prompt);
  const json::Value body = json::canonical(json::Object{
      {"contents",
       json::Array{json::Object{{"role", "user"}, {"parts", json::Array{json::Object{{"text", std::move(text)}}}}}}},
      {"generationConfig", json::Object{{"temperature", 0.7}, {"maxOutputTokens", 8192}}}});
  const fs::path cwd = ed::working_folder(working_dir);
  ed::Captured run;
  try {
    // body_file has to live until the wait below is over, since curl is given only its path. That
    // is why it stands in the same block as the co_await.
    ed::PrivateFile body_file("corvanta-request", json::to_string(body));
    ed::CurlPost post;
    // the key rides in the URL: curl reads it from its standard input
    post.secret_url =
        fmt::format("{}/v1beta/models/{}:generateContent?key={}", self.api_base_url, self.model_name, *key);
    auto op = ed::run_captured(ed::curl_post_command(post, body_file.path(), cwd),
                               std::chrono::seconds(self.timeout_secs), cancel, "Gemini API");
    run = co_await std::move(op);
  } catch (const process::Error& e) {
    throw ExecutorError(fmt::format("Failed to call Gemini API: {}", e.what()));
  } catch (const std::system_error& e) {
    // A std::system_error from this block reaches the caller in the same form as a process error.
    throw ExecutorError(fmt::format("Failed to call Gemini API: {}", e.what()));
  }
  if (run.timed_out) throw ExecutorError(fmt::format("Gemini API call timed out after {} seconds", self.timeout_secs));
  // This is the exit status of curl itself; an error object inside the reply is found by
  // read_gemini_api_answer.
  if (!run.result.status.success()) {
    throw ExecutorError(fmt::format("Gemini API curl error: {}", ed::clean_text(run.result.err)));
  }
  ExecutionResult result = read_gemini_api_answer(run.result.out);
  result.duration_ms = ed::elapsed_ms(start);
  co_return result;
}

}  // namespace

// GEMINI_BASE_URL is read once, here, so a later change reaches only executors made after it. Only
// run_api uses the address.
GeminiExecutor::GeminiExecutor(std::string model, std::uint64_t timeout)
    : model_name(std::move(model)),
      timeout_secs(timeout),
      api_base_url(base_url_setting("GEMINI_BASE_URL", "https://generativelanguage.googleapis.com")) {}

// Asks the command search first, then tries fixed places in the order listed and returns the first
// that exists. It throws when nothing is found, so callers that have a fallback catch
// ExecutorError.
std::string find_gemini_cli() {
  try {
    if (auto path = ed::which("gemini")) return *path;
  } catch (const process::Error&) {
    // `which` could not run: the well-known places are next
  }
  std::vector<fs::path> candidates = {"/opt/homebrew/bin/gemini", "/usr/local/bin/gemini", "/usr/bin/gemini"};
  // Without a home folder only the three system-wide places are tried.
  if (auto home = ed::home_folder()) {
    for (const char* rel :
         {".npm-global/bin/gemini", ".local/bin/gemini", ".npm/bin/gemini", ".local/share/pnpm/gemini"}) {
      candidates.push_back(*home / rel);
    }
  }
  for (const auto& c : candidates) {
    if (ed::path_exists(c)) return c.string();
  }
  throw ExecutorError("Gemini CLI not found (install: npm install -g @google/gemini-cli)");
}

// Knows nothing of a key held in one executor's environment map; api_key covers that case.
bool has_gemini_api_key() { return gemini_key().has_value(); }

// Lenient reader: output that is not JSON is taken whole as the answer, after trimming. An error
// member throws, and an empty answer throws in either form.
ExecutionResult read_gemini_cli_output(std::string_view stdout_text) {
  const std::string text = text::utf8_lossy(stdout_text);
  lg().debug("Gemini CLI output ({} bytes)", text.size());
  ExecutionResult result;
  auto parsed = json::parse(text);
  if (!parsed) {
    lg().warn("Gemini CLI output is not JSON, treating as plain text");
    result.output = std::string(text::trim_unicode_whitespace(text));
    if (result.output.empty()) throw no_content("Gemini CLI");
    return result;
  }
  // root and the pointers reached from it point into parsed and are valid only as long as it
  // lives.
  const json::Value* root = &*parsed;
  // Checked before the response, so an output that carries both counts as a failure.
  if (const json::Value* error = ed::member(root, "error")) {
    throw ExecutorError(
        fmt::format("Gemini error: {}", ed::string_of(ed::member(error, "message")).value_or("Unknown Gemini error")));
  }
  // When no response string is found, the whole trimmed JSON text becomes the answer, so the
  // output is not lost.
  result.output = ed::string_of(ed::member(root, "response")).value_or(std::string(text::trim_unicode_whitespace(text)));
  if (result.output.empty()) throw no_content("Gemini CLI");
  std::uint64_t prompt = 0, candidates = 0, cached = 0;
  if (const json::Value* models = ed::member(ed::member(root, "stats"), "models"); models && models->is_object()) {
    // One run may use several models, so their counts are added up: prompts of 100 and 50 with
    // candidates of 20 and 5 give 150 and 25. Entries without a tokens object are skipped.
    for (const auto& m : models->as_object()) {
      const json::Value* tokens = ed::member(&m.value, "tokens");
      if (!tokens || !tokens->is_object()) continue;
      prompt += ed::count(ed::member(tokens, "prompt")).value_or(0);
      candidates += ed::count(ed::member(tokens, "candidates")).value_or(0);
      cached += ed::count(ed::member(tokens, "cached")).value_or(0);
    }
  }
  // With no prompt and no candidate tokens the usage stays unset, so that unknown is not shown as
  // zero. Likewise a cached sum of 0 is stored as absent.
  if (prompt != 0 || candidates != 0) {
    result.usage = ExecutionUsage{prompt, candidates, cached != 0 ? std::optional(cached) : std::nullopt, std::nullopt};
  }
  return result;
}

// Stricter than the reader for the tool: a body that is not JSON is an error here, never an
// answer.
ExecutionResult read_gemini_api_answer(std::string_view body) {
  auto parsed = json::parse(text::utf8_lossy(body));
  if (!parsed) throw ExecutorError(fmt::format("Failed to parse Gemini API response: {}", parsed.error().to_string()));
  const json::Value* root = &*parsed;
  if (const json::Value* error = ed::member(root, "error")) {
    throw ExecutorError(
        fmt::format("Gemini API error: {}", ed::string_of(ed::member(error, "message")).value_or("API error")));
  }
  ExecutionResult result;
  // no candidate: the prompt was blocked, or the model said nothing; a
  // candidate without text: its finish reason says why
  const json::Value* candidate = ed::element(ed::member(root, "candidates"), 0);
  if (candidate == nullptr) {
    const auto blocked = ed::string_of(ed::member(ed::member(root, "promptFeedback"), "blockReason"));
    // A blockReason of SAFETY gives "Gemini API answered with no content (prompt blocked:
    // SAFETY)".
    throw no_content("Gemini API", blocked ? fmt::format("prompt blocked: {}", *blocked) : "no candidates");
  }
  const json::Value* content = ed::member(candidate, "content");
  // Only the first part of the first candidate is read. A missing part or text becomes an empty
  // string, which the next test turns into an error.
  result.output = ed::string_of(ed::member(ed::element(ed::member(content, "parts"), 0), "text")).value_or("");
  if (result.output.empty()) {
    const auto finish = ed::string_of(ed::member(candidate, "finishReason"));
    throw no_content("Gemini API", finish ? fmt::format("finish reason: {}", *finish) : "no text");
  }
  if (const json::Value* usage = ed::member(root, "usageMetadata")) {
    // Once usageMetadata is present the usage is set, with 0 for a missing prompt or candidate
    // count. A missing cached count stays absent.
    result.usage = ExecutionUsage{ed::count(ed::member(usage, "promptTokenCount")).value_or(0),
                                  ed::count(ed::member(usage, "candidatesTokenCount")).value_or(0),
                                  ed::count(ed::member(usage, "cachedContentTokenCount")), std::nullopt};
  }
  return result;
}

std::string GeminiExecutor::name() const { return "Gemini"; }
ExecutorType GeminiExecutor::executor_type() const { return ExecutorType::Gemini; }
std::string GeminiExecutor::model() const { return model_name; }

// The search for the tool runs on the calling thread here, while execute hands the same search to
// spawn_blocking.
bool GeminiExecutor::is_available() const {
  try {
    (void)find_gemini_cli();
    return true;
  } catch (const ExecutorError&) {
    return api_key(*this).has_value();
  }
}

// Returns a text only when the engine can be used; with neither tool nor key it throws, so callers
// must expect ExecutorError.
std::string GeminiExecutor::availability_info() const {
  try {
    return fmt::format("CLI: {}", find_gemini_cli());
  } catch (const ExecutorError&) {
  }
  if (api_key(*this)) return "API: GOOGLE_API_KEY or GEMINI_API_KEY set";
  throw ExecutorError(
      "Gemini not available: CLI not found and no API key set. Install CLI with: npm install -g @google/gemini-cli");
}

asio::awaitable<ExecutionResult> GeminiExecutor::execute(std::string prompt, std::optional<std::string> system_prompt,
                                                         std::optional<std::string> working_dir,
                                                         runtime::CancellationToken cancel) const {
  // The search starts a command lookup and touches the file system, so it is kept off the
  // coroutine's own thread. The lambda captures nothing and turns "not found" into nullopt, which
  // leads to the API below.
  auto lookup = runtime::spawn_blocking([]() -> std::optional<std::string> {
    try {
      return find_gemini_cli();
    } catch (const ExecutorError&) {
      return std::nullopt;
    }
  });
  std::optional<std::string> path = co_await std::move(lookup);
  // The choice is final for this call: when the tool is found but its run fails, the error goes to
  // the caller and the API is not tried.
  if (path) {
    lg().debug("Using Gemini CLI");
    auto run = run_cli(*this, std::move(*path), std::move(prompt), std::move(system_prompt), std::move(working_dir),
                       std::move(cancel));
    co_return co_await std::move(run);
  }
  // Stops before run_api with a message that names both missing ways.
  if (!api_key(*this)) throw ExecutorError("Gemini not available: no CLI and no API key");
  lg().debug("Using Gemini API (CLI not found)");
  auto run = run_api(*this, std::move(prompt), std::move(system_prompt), std::move(working_dir), std::move(cancel));
  co_return co_await std::move(run);
}

}  // namespace corvanta::agent::executors::gemini
