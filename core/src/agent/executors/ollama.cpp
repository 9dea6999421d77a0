/*
 * Runs a prompt against Ollama, through the server's HTTP API when it answers and through the
 * command line tool otherwise. execute picks the route: it probes /api/tags with curl, hands the
 * work to run_api on a 200, and else looks for the ollama command and hands the work to run_cli.
 * Both routes start a child process under the same time limit and report its failures as
 * ExecutorError. An API answer goes through read_ollama_answer, which can also fill in token
 * counts, while the CLI gives text alone.
 */
#include "corvanta/agent/executors/ollama.h"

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

namespace corvanta::agent::executors::ollama {

namespace asio = boost::asio;
namespace ed = executors::detail;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::executors::ollama"); }

asio::awaitable<ExecutionResult> run_api(const OllamaExecutor& self, std::string prompt,
                                         std::optional<std::string> system_prompt,
                                         std::optional<std::string> working_dir, runtime::CancellationToken cancel) {
  const auto start = std::chrono::steady_clock::now();
  lg().info("Executing with Ollama API: {} (model: {})", self.base_url, self.model_name);
  // With stream off the server answers with one JSON object, which is what read_ollama_answer
  // parses; a streamed answer would be a series of objects. A missing system prompt is sent as an
  // empty string.
  const json::Value body = json::canonical(json::Object{{"model", self.model_name},
                                                        {"prompt", std::move(prompt)},
                                                        {"system", system_prompt.value_or("")},
                                                        {"stream", false},
                                                        {"options", json::Object{{"temperature", 0.7}}}});
  const std::filesystem::path cwd = ed::working_folder(working_dir);
  ed::Captured run;
  try {
    // The request goes to curl by file path, so body_file has to stay in scope until the co_await
    // below has finished.
    ed::PrivateFile body_file("corvanta-request", json::to_string(body));
    ed::CurlPost post;
    post.url = self.base_url + "/api/generate";
    auto op = ed::run_captured(ed::curl_post_command(post, body_file.path(), cwd),
                               std::chrono::seconds(self.timeout_secs), cancel, "Ollama API");
    run = co_await std::move(op);
  } catch (const process::Error& e) {
    throw ExecutorError(fmt::format("Failed to execute Ollama API call: {}", e.what()));
  } catch (const std::system_error& e) {
    throw ExecutorError(fmt::format("Failed to execute Ollama API call: {}", e.what()));
  }
  // Tested before the exit status so that a run stopped by the limit is reported as a timeout and
  // not as an API error.
  if (run.timed_out) throw ExecutorError(fmt::format("Ollama API call timed out after {} seconds", self.timeout_secs));
  if (!run.result.status.success()) {
    throw ExecutorError(fmt::format("Ollama API error: {}", ed::clean_text(run.result.err)));
  }
  ExecutionResult result = read_ollama_answer(run.result.out);
  result.duration_ms = ed::elapsed_ms(start);
  co_return result;
}

asio::awaitable<ExecutionResult> run_cli(const OllamaExecutor& self, std::string prompt,
                                         std::optional<std::string> system_prompt,
                                         std::optional<std::string> working_dir, runtime::CancellationToken cancel) {
  const auto start = std::chrono::steady_clock::now();
  lg().info("Executing with Ollama CLI: {} (model: {})", "ollama", self.model_name);
  process::Command cmd{"ollama", {"run", self.model_name}};
  // The CLI takes one text on its input, so both prompts are joined: "Be brief" and "Hi" become
  // "System: Be brief", a blank line, then "User: Hi". Without a system prompt the text is passed
  // on unchanged.
  cmd.input = system_prompt ? fmt::format("System: {}\n\nUser: {}", *system_prompt, prompt) : std::move(prompt);
  cmd.cwd = ed::working_folder(working_dir);
  cmd.env = ed::tool_environment({});
  ed::Captured run;
  try {
    auto op = ed::run_captured(std::move(cmd), std::chrono::seconds(self.timeout_secs), cancel, "Ollama CLI");
    run = co_await std::move(op);
  } catch (const process::Error& e) {
    throw ExecutorError(e.what());
  }
  if (run.timed_out) {
    throw ExecutorError(fmt::format("Ollama CLI execution timed out after {} seconds", self.timeout_secs));
  }
  if (!run.result.status.success()) {
    throw ExecutorError(fmt::format("Ollama CLI error: {}", ed::clean_text(run.result.err)));
  }
  // usage stays unset on this route, and empty output is returned as it is, where the API route
  // throws no_content.
  ExecutionResult result;
  result.output = ed::clean_text(run.result.out);
  result.duration_ms = ed::elapsed_ms(start);
  co_return result;
}

}  // namespace

OllamaExecutor::OllamaExecutor(std::string model, std::string url, std::uint64_t timeout)
    : model_name(std::move(model)), base_url(std::move(url)), timeout_secs(timeout) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
}

// A lookup that fails to run and a command that is not there both end in ExecutorError, with
// different texts, so callers need one catch.
std::string find_ollama_cli() {
  std::optional<std::string> path;
  try {
    path = ed::which("ollama");
  } catch (const process::Error& e) {
    throw ExecutorError(fmt::format("Failed to check for Ollama CLI: {}", e.what()));
  }
  if (!path) throw ExecutorError("Ollama CLI not found in PATH");
  return *path;
}

bool ollama_server_running(const OllamaExecutor& executor) {
  // The body goes to /dev/null and -w prints only the status code, so the output can be compared
  // with "200" directly. curl prints 000 when it gets no response, which counts as not running.
  process::Command probe{"curl",
                         {"-s", "--proto", "=http,https", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                          executor.base_url + "/api/tags"}};
  probe.env = ed::tool_environment({});
  // curl's own limit covers the request; this one covers curl itself
  probe.time_limit = ed::lookup_limit + std::chrono::seconds(2);
  try {
    process::Result r = process::run(probe);
    return ed::clean_text(r.out) == "200";
  } catch (const process::Error&) {
    return false;
  }
}

ExecutionResult read_ollama_answer(std::string_view body) {
  // Invalid UTF-8 is replaced before parsing, so a stray byte in the answer does not by itself
  // make the JSON unreadable.
  auto parsed = json::parse(text::utf8_lossy(body));
  if (!parsed) throw ExecutorError(fmt::format("Failed to parse Ollama API response: {}", parsed.error().to_string()));
  const json::Value* root = &*parsed;
  // An "error" member wins over any text beside it, so this test has to come before "response" is
  // read.
  if (const json::Value* error = ed::member(root, "error")) {
    throw ExecutorError(fmt::format("Ollama API error: {}", json::to_string(*error)));
  }
  ExecutionResult result;
  result.output = ed::string_of(ed::member(root, "response")).value_or("");
  if (result.output.empty()) throw no_content("Ollama API");
  auto in = ed::count(ed::member(root, "prompt_eval_count"));
  auto out = ed::count(ed::member(root, "eval_count"));
  // Usage is set only when both counts are there: 12 prompt tokens without an eval_count leaves it
  // unset, not 12 and 0.
  if (in && out) result.usage = ExecutionUsage{*in, *out, std::nullopt, std::nullopt};
  return result;
}

std::string OllamaExecutor::name() const { return "Ollama"; }
ExecutorType OllamaExecutor::executor_type() const { return ExecutorType::Ollama; }
std::string OllamaExecutor::model() const { return model_name; }

bool OllamaExecutor::is_available() const {
  try {
    (void)find_ollama_cli();
  } catch (const ExecutorError&) {
    return false;
  }
  // Both the command and a running server are needed here, while execute goes on with either one.
  // The checks block the calling thread.
  return ollama_server_running(*this);
}

std::string OllamaExecutor::availability_info() const {
  // Throws when the command is missing, so the text below can name its path in either case.
  const std::string path = find_ollama_cli();
  if (ollama_server_running(*this)) return fmt::format("CLI: {}, Server: {}, Model: {}", path, base_url, model_name);
  throw ExecutorError(fmt::format("Ollama CLI found at {} but server is not running. Start with: ollama serve", path));
}

asio::awaitable<ExecutionResult> OllamaExecutor::execute(std::string prompt, std::optional<std::string> system_prompt,
                                                         std::optional<std::string> working_dir,
                                                         runtime::CancellationToken cancel) const {
  // The probe runs on another thread and captures this copy, so it does not depend on the
  // executor's lifetime. run_api and run_cli take *this by reference, so the executor must still
  // outlive the whole run.
  const OllamaExecutor self = *this;
  auto probe = runtime::spawn_blocking([self] { return ollama_server_running(self); });
  const bool server = co_await std::move(probe);
  if (server) {
    lg().debug("Using Ollama API");
    // Once this route is chosen its errors go to the caller; a failed API call is not tried again
    // through the CLI.
    auto run = run_api(*this, std::move(prompt), std::move(system_prompt), std::move(working_dir), std::move(cancel));
    co_return co_await std::move(run);
  }
  // The exception is turned into a bool inside the worker, so a missing command and a failed
  // lookup give the same error below.
  auto lookup = runtime::spawn_blocking([]() -> bool {
    try {
      (void)find_ollama_cli();
      return true;
    } catch (const ExecutorError&) {
      return false;
    }
  });
  if (!co_await std::move(lookup)) throw ExecutorError("Ollama not available");
  lg().debug("Using Ollama CLI");
  auto run = run_cli(*this, std::move(prompt), std::move(system_prompt), std::move(working_dir), std::move(cancel));
  co_return co_await std::move(run);
}

}  // namespace corvanta::agent::executors::ollama
