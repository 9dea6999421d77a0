/*
 * Locates the claude program, builds command lines for it and runs one-shot prompts through it. A
 * one-shot run looks the program up on a blocking thread, writes its private files, lets a
 * ToolHook drive the child, and turns the captured output into an ExecutionResult. The builder and
 * the exit texts in the detail namespace also serve the session and streaming runs, while execute
 * puts together a shorter command of its own. The files named on a command line are deliberately
 * owned beside it, so their owners have to stay in scope until the child has ended. A child that
 * cannot start, runs out of time or exits badly is reported as an ExecutorError.
 */
#include "corvanta/agent/executors/claude/executor.h"

#include <charconv>
#include <chrono>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include "agent/executors/child_run.h"
#include "agent/executors/claude/command.h"
#include "agent/executors/claude/tool_hook.h"
#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::executors::claude {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ed = executors::detail;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::executors::claude"); }

// An unsigned decimal with an optional leading "+"; 0 when it is not one.
std::uint64_t read_count(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  // std::from_chars takes no plus sign itself, so "+12" reads as 12 only because the sign goes
  // first. Only one is removed: "++12" still counts as 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  // The whole text has to be a number: "12abc" stops at the "a" and gives 0, and so does a value
  // too large for 64 bits.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

}  // namespace

namespace detail {

// execute and session_command both take the child's environment from here, so a key added to the
// list reaches one-shot, session and streaming runs alike.
process::Environment claude_environment() {
  return ed::tool_environment({"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"});
}

// Checks the form only: 36 characters with hyphens at 8, 13, 18 and 23 (groups of 8-4-4-4-12) and
// hex digits of either case elsewhere. The version and variant digits are not looked at. Since the
// first character must be a hex digit, an id that passes cannot be mistaken for an option on the
// command line.
bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

ClaudeCommand session_command(const std::string& program, std::string prompt,
                              const std::optional<std::string>& system_prompt,
                              const std::optional<std::string>& working_dir, const ClaudeSessionOptions& options,
                              bool streaming, const std::optional<std::string>& settings) {
  // Checked before anything is written, so a bad id throws with no private file made yet.
  if (options.session_id && !is_uuid(*options.session_id)) {
    throw ExecutorError(fmt::format("Claude CLI session id must be a UUID: {}", *options.session_id));
  }
  ClaudeCommand c;
  c.command.program = program;
  c.command.cwd = ed::working_folder(working_dir);
  c.command.env = claude_environment();
  auto& args = c.command.args;
  args.push_back("--print");
  // Streaming decides the output format by itself: json_result counts only for a run that is not
  // streamed, since the stream reader needs one record a line.
  if (streaming) {
    args.insert(args.end(), {"--verbose", "--output-format", "stream-json"});
  } else if (options.json_result) {
    args.insert(args.end(), {"--output-format", "json"});
  }
  if (options.model) args.insert(args.end(), {"--model", *options.model});
  // A session id outranks continue_session. With an id, the first message opens the session under
  // it (--session-id) and later ones pick it up again (--resume); --continue is used only when no
  // id is given.
  if (options.session_id) {
    args.insert(args.end(), {options.is_first_message ? "--session-id" : "--resume", *options.session_id});
  } else if (options.continue_session) {
    args.push_back("--continue");
  }
  // An empty prompt that is present still gets a file and the flag; only an absent one leaves both
  // out. The file's owner is stored in c, so it moves to the caller together with the arguments
  // that name its path. The two files below are handled in the same way.
  if (system_prompt) {
    try {
      c.system_prompt_file = std::make_unique<PrivateFile>("corvanta-system-prompt", *system_prompt);
    } catch (const std::system_error& e) {
      throw ExecutorError(fmt::format("Failed to write the system prompt file: {}", e.what()));
    }
    args.insert(args.end(), {"--system-prompt-file", c.system_prompt_file->path().string()});
  }
  if (options.mcp_config) {
    try {
      c.mcp_file = std::make_unique<PrivateFile>("corvanta-mcp-config", *options.mcp_config);
    } catch (const std::system_error& e) {
      throw ExecutorError(fmt::format("Failed to write the MCP configuration file: {}", e.what()));
    }
    args.insert(args.end(), {"--mcp-config", c.mcp_file->path().string()});
  }
  if (settings) {
    try {
      c.settings_file = std::make_unique<PrivateFile>("corvanta-cli-settings", *settings);
    } catch (const std::system_error& e) {
      throw ExecutorError(fmt::format("Failed to write the CLI settings file: {}", e.what()));
    }
    args.insert(args.end(), {"--settings", c.settings_file->path().string()});
  }
  // The names become one argument: "Read" and "Grep" are passed as "Read,Grep". An empty list
  // leaves the flag out instead of passing an empty value.
  if (!options.allowed_tools.empty()) {
    args.insert(args.end(), {"--allowedTools", fmt::format("{}", fmt::join(options.allowed_tools, ","))});
  }
  if (!options.disallowed_tools.empty()) {
    args.insert(args.end(), {"--disallowedTools", fmt::format("{}", fmt::join(options.disallowed_tools, ","))});
  }
  // the print flag last; the prompt itself goes on standard input
  args.push_back("-p");
  c.command.input = std::move(prompt);
  return c;
}

// The signal is tested first, so a child ended by SIGKILL gives -1 whatever its code field holds.
int exit_code(const process::ExitStatus& status) { return status.signal != 0 ? -1 : status.code; }

// Only one source is quoted, the first that still has text after cleaning. With both empty, code 2
// gives just "Claude CLI exited with code 2", and a death by signal gets no hint either, because
// its code is -1 and not 1.
std::string exit_failure_message(const process::ExitStatus& status, std::string_view err, std::string_view out) {
  const int code = exit_code(status);
  std::string msg = fmt::format("Claude CLI exited with code {}", code);
  const std::string e = ed::clean_text(err);
  const std::string o = ed::clean_text(out);
  if (!e.empty()) {
    msg += fmt::format(": {}", e);
  } else if (!o.empty()) {
    msg += fmt::format(": {}", o);
  } else if (code == 1) {
    msg +=
        "\n\nHint: Claude CLI failed silently. Common causes:"
        "\n  - No API key configured (run 'claude config' or set ANTHROPIC_API_KEY)"
        "\n  - Network connectivity issues";
  }
  return msg;
}

}  // namespace detail

// Tries the configured path, then `which`, then the well-known places, and takes the first hit. A
// configured path is returned without a look at the disk; check_claude_cli does that test. The
// lookup may start a process and touches the file system, so coroutines call it through
// spawn_blocking.
std::string find_claude_cli(const ClaudeCliExecutor& executor) {
  if (executor.cli_path) return *executor.cli_path;
  try {
    // Finding nothing and failing to run lead to the same place: an empty result falls through and
    // a process::Error is swallowed below, so the candidates are tried in both cases.
    if (auto path = ed::which("claude", "/usr/bin/which")) {
      lg().info("Claude CLI resolved via `which`: {}", *path);
      return *path;
    }
  } catch (const process::Error&) {
    // which could not run: the well-known places are next
  }
  std::vector<fs::path> candidates = {"/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/usr/bin/claude"};
  // without a home folder the two home candidates are skipped: looking for
  // them in the daemon's own folder could start whatever lies there
  if (auto home = ed::home_folder()) {
    candidates.push_back(*home / ".npm-global/bin/claude");
    candidates.push_back(*home / ".local/bin/claude");
  }
  // The order of the list is the preference: the system-wide places win over the ones in the home
  // folder.
  for (const auto& c : candidates) {
    if (ed::path_exists(c)) {
      lg().info("Claude CLI found at well-known location: {}", c.string());
      return c.string();
    }
  }
  lg().warn("Claude CLI not found at any known location, using bare name: {}", "claude");
  // A program that was not found is no error here. Runs go on with the bare name, while
  // check_claude_cli looks it up once more and throws.
  return "claude";
}

// Turns the best guess of find_claude_cli into a firm answer: a path, or an ExecutorError that
// says why there is none.
std::string check_claude_cli(const ClaudeCliExecutor& executor) {
  std::string path = find_claude_cli(executor);
  // Only an absolute path is tested on disk. Any other value, the bare name or a relative
  // cli_path, is resolved by `which`.
  if (!path.empty() && path.front() == '/') {
    if (ed::path_exists(path)) return path;
    throw ExecutorError(fmt::format("Claude CLI not found at {}", path));
  }
  std::optional<std::string> found;
  try {
    found = ed::which(path, "/usr/bin/which");
  } catch (const process::Error& e) {
    // Here a `which` that cannot run is an error, unlike in find_claude_cli, because no further
    // place is left to try.
    throw ExecutorError(fmt::format("Failed to check for Claude CLI: {}", e.what()));
  }
  if (!found) throw ExecutorError("Claude CLI not found in PATH");
  return *found;
}

// Reads the first line that holds "Tokens:" and ignores later ones. "Tokens: input=1200,
// output=340 total" gives 1200 and 340: the input count ends at the comma, the output count at
// white space. Without such a line the result is empty, which callers keep as "usage unknown".
std::optional<ExecutionUsage> parse_cli_token_line(std::string_view output) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("Tokens:") != std::string_view::npos) {
      ExecutionUsage usage;
      // A field that is absent keeps its default, and one that is present but not a number becomes
      // 0; the line still counts as the token line. The 6 here and the 7 below are the lengths of
      // "input=" and "output=".
      if (auto at = line.find("input="); at != std::string_view::npos) {
        std::string_view rest = line.substr(at + 6);
        usage.input_tokens = read_count(rest.substr(0, rest.find(',')));
      }
      if (auto at = line.find("output="); at != std::string_view::npos) {
        std::string_view rest = line.substr(at + 7);
        usage.output_tokens = read_count(rest.substr(0, rest.find_first_of(" \t\r\n\v\f")));
      }
      return usage;
    }
    // The last line may lack its newline: substr has already taken all of it, and there is nothing
    // left to remove.
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::string ClaudeCliExecutor::name() const { return "Claude CLI"; }
ExecutorType ClaudeCliExecutor::executor_type() const { return ExecutorType::ClaudeCli; }
// Blocks like the lookup it makes. Only an ExecutorError means "not available"; other exceptions
// pass through to the caller.
bool ClaudeCliExecutor::is_available() const {
  try {
    (void)check_claude_cli(*this);
    return true;
  } catch (const ExecutorError&) {
    return false;
  }
}
// Gives the resolved path when the tool is there and throws the reason when it is not, so a caller
// has to be ready for an ExecutorError.
std::string ClaudeCliExecutor::availability_info() const { return check_claude_cli(*this); }
std::string ClaudeCliExecutor::model() const { return std::string(kClaudeCliModel); }

asio::awaitable<ExecutionResult> ClaudeCliExecutor::execute(std::string prompt, std::optional<std::string> system_prompt,
                                                            std::optional<std::string> working_dir,
                                                            runtime::CancellationToken cancel) const {
  const auto start = std::chrono::steady_clock::now();
  // The lookup runs on another thread with a copy of its own. The time limit below is still read
  // through this, so the executor has to outlive the coroutine.
  const ClaudeCliExecutor self = *this;
  // g++ 12 destroys the temporaries of a full-expression holding co_await
  // twice: every awaitable is made in a statement of its own
  auto lookup = runtime::spawn_blocking([self] { return find_claude_cli(self); });
  const std::string path = co_await std::move(lookup);
  lg().info("Executing with Claude CLI: {}", path);

  process::Command cmd{path, {"--print"}};
  cmd.cwd = ed::working_folder(working_dir);
  cmd.env = detail::claude_environment();
  // Declared outside the branch so that the file lasts to the end of the coroutine; within the
  // branch it would be gone before the child starts.
  std::unique_ptr<ed::PrivateFile> system_file;
  if (system_prompt) {
    try {
      system_file = std::make_unique<ed::PrivateFile>("corvanta-system-prompt", *system_prompt);
    } catch (const std::system_error& e) {
      throw ExecutorError(fmt::format("Failed to write the system prompt file: {}", e.what()));
    }
    cmd.args.insert(cmd.args.end(), {"--system-prompt-file", system_file->path().string()});
  }
  // a one-shot answer reads at most: its tool calls are judged as every
  // run's are, with no one to ask
  auto ex = co_await asio::this_coro::executor;
  // The hook writes the settings and also runs the child below, so one object has to serve both
  // steps and live across them.
  detail::ToolHook hook(ex);
  std::unique_ptr<ed::PrivateFile> settings_file;
  try {
    settings_file = std::make_unique<ed::PrivateFile>("corvanta-cli-settings",
                                                      hook.settings_json(std::chrono::seconds(timeout_secs)));
  } catch (const std::system_error& e) {
    throw ExecutorError(fmt::format("Failed to write the CLI settings file: {}", e.what()));
  }
  cmd.args.insert(cmd.args.end(), {"--settings", settings_file->path().string()});
  // the print flag last; the prompt goes on standard input, where no size
  // limit and no other user's `ps` reach it
  cmd.args.push_back("-p");
  cmd.input = std::move(prompt);

  lg().debug("Running Claude CLI with timeout: {}s", timeout_secs);
  ed::Captured run;
  try {
    auto op = hook.run_captured(std::move(cmd), std::chrono::seconds(timeout_secs), cancel, {});
    run = co_await std::move(op);
  } catch (const process::Error& e) {
    throw ExecutorError(fmt::format("Failed to execute Claude CLI: {}", e.what()));
  }
  // Tested before the exit status, or a run stopped for its time would be reported with an exit
  // code that hides the cause.
  if (run.timed_out) throw ExecutorError(fmt::format("Claude CLI execution timed out after {} seconds", timeout_secs));
  if (!run.result.status.success()) {
    throw ExecutorError(detail::exit_failure_message(run.result.status, run.result.err, run.result.out));
  }
  ExecutionResult result;
  // The token line is looked for in a lossy decoding, so stray bytes elsewhere in the output do
  // not cost the run its counts.
  const std::string text = text::utf8_lossy(run.result.out);
  result.usage = parse_cli_token_line(text);
  // The clock was started before the lookup, so the time spent finding the program is included.
  result.duration_ms = ed::elapsed_ms(start);
  result.output = ed::clean_text(run.result.out);
  lg().info("Claude CLI execution completed in {}ms", result.duration_ms);
  co_return result;
}

}  // namespace corvanta::agent::executors::claude
