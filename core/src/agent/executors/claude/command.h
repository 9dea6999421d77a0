#pragma once
// Inside the Claude CLI engine: the command line of a session or streaming
// run with the files it hands over, and the texts of a failed exit.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/executors/child_run.h"
#include "corvanta/agent/executors/claude/session.h"
#include "corvanta/process/command.h"

namespace corvanta::agent::executors::claude::detail {

using executors::detail::PrivateFile;

// The keys the tool reads; every other secret stays with the daemon.
process::Environment claude_environment();

// A command and the 0600 files it names, which must outlive the run.
struct ClaudeCommand {
  process::Command command;
  std::unique_ptr<PrivateFile> system_prompt_file;
  std::unique_ptr<PrivateFile> mcp_file;
  std::unique_ptr<PrivateFile> settings_file;
};

// "--print" [--verbose --output-format stream-json] [--model m]
// [--session-id id | --resume id | --continue] [--system-prompt-file f]
// [--mcp-config f] [--settings f] [--allowedTools a,b] [--disallowedTools c]
// -p; the prompt as the command's standard input. `settings`: the run's
// own settings (its tool hook), in a 0600 file since they name the hook's
// secret path. Throws ExecutorError for a session id that is not a UUID, a
// missing folder or a file not written.
ClaudeCommand session_command(const std::string& program, std::string prompt,
                              const std::optional<std::string>& system_prompt,
                              const std::optional<std::string>& working_dir, const ClaudeSessionOptions& options,
                              bool streaming, const std::optional<std::string>& settings = std::nullopt);

// Whether `id` is a UUID in its 36-character hyphenated form.
bool is_uuid(std::string_view id);

// The exit code (-1 for a death by signal).
int exit_code(const process::ExitStatus& status);

// "Claude CLI exited with code {}" then ": {stderr}", else ": {stdout}", else
// for code 1 the three hint lines.
std::string exit_failure_message(const process::ExitStatus& status, std::string_view err, std::string_view out);

}  // namespace corvanta::agent::executors::claude::detail
