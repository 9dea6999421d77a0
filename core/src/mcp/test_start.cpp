// The test start of an MCP server: run it once for 1.5 s through the process
// runner and judge whether it stays up or ends cleanly.

#include <fmt/format.h>

#include <cstring>

#include "corvanta/mcp/mcp.h"
#include "corvanta/process/command.h"
#include "corvanta/text/utf8.h"

namespace corvanta::mcp {

namespace {

constexpr std::chrono::milliseconds kTrialRun{1500};
// A server's error output is read only this long after it ended, in case a
// grandchild holds the pipe open, and only this much of it is kept.
constexpr std::chrono::milliseconds kStderrDrain{500};
constexpr std::size_t kStderrCap = 64 * 1024;
constexpr std::size_t kStderrShown = 200;  // characters

// The first `n` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

std::string describe_exit(int code, int signal) {
  if (signal != 0) {
    const char* abbrev = sigabbrev_np(signal);
    if (abbrev != nullptr) return fmt::format("signal: {} (SIG{})", signal, abbrev);
    return fmt::format("signal: {}", signal);
  }
  return fmt::format("exit status: {}", code);
}

std::optional<std::string> test_start(const std::string& command, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env) {
  // the daemon's environment without its credentials, plus the server's own
  process::Command cmd{command, args};
  cmd.env = process::Environment::without_credentials();
  for (const auto& [name, value] : env) cmd.env.set(name, value);
  // a stdio server waits on its stdin: a pipe that is never written keeps it
  // up as it would be under a client
  cmd.keep_stdin_open = true;
  // the runner kills the whole process group when the time is up (npx runs
  // the server as a grandchild) and again after any exit
  cmd.time_limit = kTrialRun;
  cmd.output_drain = kStderrDrain;
  cmd.capture_limit = kStderrCap;
  process::Result r;
  try {
    r = process::run(cmd);
  } catch (const process::Error& e) {
    return fmt::format("Failed to spawn process: {}", e.what());
  }
  if (r.timed_out || r.status.success()) return std::nullopt;
  const std::string status = describe_exit(r.status.code, r.status.signal);
  std::string_view err = r.err;
  if (r.err.size() >= kStderrCap) {
    // cut at the cap: drop a character the cap split in two
    while (!err.empty() && !text::is_valid_utf8(err) && err.size() + 4 > r.err.size()) err.remove_suffix(1);
  }
  if (!err.empty() && text::is_valid_utf8(err)) {
    const std::string_view shown = first_characters(text::trim_unicode_whitespace(err), kStderrShown);
    return fmt::format("Process exited with status {}: {}", status, shown);
  }
  return fmt::format("Process exited with status {}", status);
}

}  // namespace corvanta::mcp
