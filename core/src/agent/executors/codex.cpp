/*
 * Sends one prompt to OpenAI and returns the text of its answer, through a command-line tool when
 * one is found and through the HTTP endpoint when none is. execute makes that choice once, with
 * the tool first: a tool that is found and then fails ends the call, with no second try over HTTP.
 * Both ways run a child process through ed::run_captured, look at the timeout before the exit
 * status, and count an answer without text as a failure. The availability methods follow the same
 * order, so a tool on PATH is enough for them even with no key set.
 */
#include "corvanta/agent/executors/codex.h"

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

namespace corvanta::agent::executors::codex {

namespace asio = boost::asio;
namespace ed = executors::detail;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::executors::codex"); }

// The executor's own key (from providers.json) before the daemon's.
std::optional<std::string> openai_key(const CodexExecutor& self) {
  // An empty value here counts as no key: with OPENAI_API_KEY set to "" in the executor's
  // environment, the daemon's own variable is read instead.
  if (auto it = self.environment.find("OPENAI_API_KEY"); it != self.environment.end() && !it->second.empty()) {
    return it->second;
  }
  return text::utf8_env("OPENAI_API_KEY");
}

// The Codex tool's form when the file name starts with "codex" (as
// codex-x86_64 does); the older OpenAI tool's otherwise.
bool is_codex_tool(const std::string& path) {
  // Only the last part of the path decides: /opt/codex/bin/openai has the name "openai" and takes
  // the older form, while /usr/bin/codex-x86_64 takes the Codex one.
  const std::string base = std::filesystem::path(path).filename().string();
  return text::is_valid_utf8(base) && base.size() >= 5 && base.starts_with("codex");
}

asio::awaitable<ExecutionResult> run_cli(const CodexExecutor& self, std::string path, std::string prompt,
                                         std::optional<std::string> system_prompt,
                                         std::optional<std::string> working_dir, runtime::CancellationToken cancel) {
  // Taken before the command is built, so the reported duration covers the setup as well as the
  // child's run.
  const auto start = std::chrono::steady_clock::now();
  lg().info("Executing with OpenAI CLI: {}", path);
  const std::string tool = std::filesystem::path(path).filename().string();
  process::Command cmd{path, {}};
  if (is_codex_tool(path)) {
    cmd.args = {"--model", self.model_name};
    if (system_prompt) cmd.args.insert(cmd.args.end(), {"--system", *system_prompt});
    cmd.args.insert(cmd.args.end(), {"--prompt", prompt});
  } else {
    cmd.args = {"api", "chat", "completions", "create", "--model", self.model_name};
    if (system_prompt) cmd.args.insert(cmd.args.end(), {"--system", *system_prompt});
    cmd.args.insert(cmd.args.end(), {"--user", prompt});
  }
  // these tools read the prompt only from their arguments
  if (system_prompt) ed::check_argument_size(tool, *system_prompt);
  // The limit is checked for each text on its own, since each is one argument, and before anything
  // is started.
  ed::check_argument_size(tool, prompt);
  cmd.cwd = ed::working_folder(working_dir);
  cmd.env = ed::tool_environment({"OPENAI_API_KEY"});
  // The executor's own entries go in after the base environment, so this order must stay for a key
  // from its configuration to come before the daemon's.
  for (const auto& [name, value] : self.environment) cmd.env.set(name, value);
  cmd.input = std::string();
  ed::Captured run;
  try {
    auto op = ed::run_captured(std::move(cmd), std::chrono::seconds(self.timeout_secs), cancel, "OpenAI CLI");
    run = co_await std::move(op);
  } catch (const process::Error& e) {
    throw ExecutorError(fmt::format("Failed to execute OpenAI CLI: {}", e.what()));
  }
  // Looked at before the exit status, so that a run cut off by its limit is reported as a timeout
  // and not as an error of the tool.
  if (run.timed_out)
    throw ExecutorError(fmt::format("OpenAI CLI execution timed out after {} seconds", self.timeout_secs));
  if (!run.result.status.success()) {
    throw ExecutorError(fmt::format("OpenAI CLI error: {}", ed::clean_text(run.result.err)));
  }
  ExecutionResult result;
  result.output = ed::clean_text(run.result.out);
  // A tool that exits with success but prints nothing usable has still failed: callers never get
  // an empty output from here.
  if (result.output.empty()) throw no_content("OpenAI CLI");
  result.duration_ms = ed::elapsed_ms(start);
  co_return result;
}

asio::awaitable<ExecutionResult> run_api(const CodexExecutor& self, std::string prompt,
                                         std::optional<std::string> system_prompt,
                                         std::optional<std::string> working_dir, runtime::CancellationToken cancel) {
  const auto start = std::chrono::steady_clock::now();
  auto key = openai_key(self);
  if (!key) throw ExecutorError("No OpenAI API key found");
  lg().info("Executing with OpenAI API");
  json::Array messages;
  // The system message, when there is one, must come before the user's: the array keeps the order
  // of the pushes.
  if (system_prompt) messages.push_back(json::Object{{"role", "system"}, {"content", *system_prompt}});
  messages.push_back(json::Object{{"role", "user"}, {"content", std::move(prompt)}});
  const json::Value body = json::canonical(json::Object{
      {"model", self.model_name}, {"messages", std::move(messages)}, {"temperature", 0.7}, {"max_tokens", 4096}});
  const std::filesystem::path cwd = ed::working_folder(working_dir);
  ed::Captured run;
  try {
    // The command names this file by its path, so the object stays in scope until the awaited run
    // below is over; moving it into a smaller block would end it before the request is read.
    ed::PrivateFile body_file("corvanta-request", json::to_string(body));
    ed::CurlPost post;
    post.url = self.api_url;
    post.secret_header = fmt::format("Authorization: Bearer {}", *key);
    auto op = ed::run_captured(ed::curl_post_command(post, body_file.path(), cwd),
                               std::chrono::seconds(self.timeout_secs), cancel, "OpenAI API");
    run = co_await std::move(op);
  } catch (const process::Error& e) {
    throw ExecutorError(fmt::format("Failed to execute OpenAI API call: {}", e.what()));
  } catch (const std::system_error& e) {
    throw ExecutorError(fmt::format("Failed to execute OpenAI API call: {}", e.what()));
  }
  if (run.timed_out) throw ExecutorError(fmt::format("OpenAI API call timed out after {} seconds", self.timeout_secs));
  if (!run.result.status.success()) {
    throw ExecutorError(fmt::format("OpenAI API error: {}", ed::clean_text(run.result.err)));
  }
  // A successful exit says only that the command worked. The body may still carry an error object,
  // which this call turns into an ExecutorError.
  ExecutionResult result = read_codex_api_answer(run.result.out);
  result.duration_ms = ed::elapsed_ms(start);
  co_return result;
}

}  // namespace

// Takes the raw body and fills in the output and the usage; duration_ms is left to the caller,
// which holds the start time.
ExecutionResult read_codex_api_answer(std::string_view body) {
  auto answer = json::parse(text::utf8_lossy(body));
  if (!answer) throw ExecutorError(fmt::format("Failed to parse OpenAI API response: {}", answer.error().to_string()));
  const json::Value* root = &*answer;
  // Tested before the choices, so the service's own message is reported and not a mere lack of
  // content.
  if (const json::Value* error = ed::member(root, "error")) {
    throw ExecutorError(
        fmt::format("OpenAI API error: {}", ed::string_of(ed::member(error, "message")).value_or("Unknown error")));
  }
  ExecutionResult result;
  const json::Value* message = ed::member(ed::element(ed::member(root, "choices"), 0), "message");
  result.output = ed::string_of(ed::member(message, "content")).value_or("");
  // For example, a first choice with empty content and the finish_reason "length" throws with the
  // detail "finish reason: length"; without a reason the detail is empty.
  if (result.output.empty()) {
    const auto finish = ed::string_of(ed::member(ed::element(ed::member(root, "choices"), 0), "finish_reason"));
    throw no_content("OpenAI API", finish ? "finish reason: " + *finish : std::string());
  }
  // Usage is optional and never fails the answer: with prompt_tokens 12 and no completion_tokens
  // the counts are 12 and 0.
  if (const json::Value* usage = ed::member(root, "usage")) {
    result.usage =
        ExecutionUsage{ed::count(ed::member(usage, "prompt_tokens")).value_or(0),
                       ed::count(ed::member(usage, "completion_tokens")).value_or(0), std::nullopt, std::nullopt};
  }
  return result;
}

CodexExecutor::CodexExecutor(std::string model, std::uint64_t timeout)
    : model_name(std::move(model)),
      timeout_secs(timeout),
      api_url(base_url_setting("OPENAI_BASE_URL", "https://api.openai.com") + "/v1/chat/completions") {}

// Tries "codex" before "openai", so the first wins when both are installed. Finding neither is an
// ExecutorError, which callers in this file catch as the sign to look for a key.
std::string find_codex_cli() {
  for (std::string_view name : {"codex", "openai"}) {
    try {
      if (auto path = ed::which(name)) return *path;
    } catch (const process::Error&) {
      // `which` could not run: try the next name the same way
    }
  }
  throw ExecutorError("OpenAI/Codex CLI not found in PATH");
}

std::string CodexExecutor::name() const { return "OpenAI/Codex"; }
ExecutorType CodexExecutor::executor_type() const { return ExecutorType::Codex; }
std::string CodexExecutor::model() const { return model_name; }

bool CodexExecutor::is_available() const {
  try {
    (void)find_codex_cli();
    return true;
  } catch (const ExecutorError&) {
    return openai_key(*this).has_value();
  }
}

std::string CodexExecutor::availability_info() const {
  try {
    return fmt::format("CLI: {}", find_codex_cli());
  } catch (const ExecutorError&) {
  }
  if (openai_key(*this)) return "API: OPENAI_API_KEY set";
  throw ExecutorError("OpenAI/Codex not available: CLI not found and no API key set");
}

asio::awaitable<ExecutionResult> CodexExecutor::execute(std::string prompt, std::optional<std::string> system_prompt,
                                                        std::optional<std::string> working_dir,
                                                        runtime::CancellationToken cancel) const {
  // The lookup blocks, so it runs away from the coroutine's own thread. A missing tool becomes
  // nullopt inside the lambda, so it is an ordinary result here and not an exception.
  auto lookup = runtime::spawn_blocking([]() -> std::optional<std::string> {
    try {
      return find_codex_cli();
    } catch (const ExecutorError&) {
      return std::nullopt;
    }
  });
  std::optional<std::string> path = co_await std::move(lookup);
  if (path) {
    lg().debug("Using OpenAI CLI");
    // The coroutine keeps a reference to this executor, which must therefore outlive the awaited
    // run.
    auto run = run_cli(*this, std::move(*path), std::move(prompt), std::move(system_prompt), std::move(working_dir),
                       std::move(cancel));
    co_return co_await std::move(run);
  }
  if (!openai_key(*this)) throw ExecutorError("OpenAI/Codex not available");
  lg().debug("Using OpenAI API");
  auto run = run_api(*this, std::move(prompt), std::move(system_prompt), std::move(working_dir), std::move(cancel));
  co_return co_await std::move(run);
}

}  // namespace corvanta::agent::executors::codex
