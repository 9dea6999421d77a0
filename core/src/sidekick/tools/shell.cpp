// execute_command: one shell command in the project, with a clean
// environment and a time limit that ends the whole process group.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "corvanta/process/command.h"
#include "corvanta/text/utf8.h"
#include "sidekick/tools/children.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools::arms {

namespace {

// Kept as given: a tripwire against a model's slip, not a sandbox.
constexpr std::array<std::string_view, 5> kBlockedCommandPatterns{"rm -rf /", "mkfs", "dd if=", "> /dev/sd",
                                                                  ":(){ :|:& };:"};
constexpr std::uint64_t kMaxTimeoutSecs = 120;

// One captured stream as pieces: whole when it was kept whole, else its
// head, the count of bytes between, and its tail, each cut on a character
// boundary (the bytes of a character split at a cut count in the gap).
void append_stream(Output& out, const std::string& head, const std::string& tail, std::uint64_t total) {
  if (total == head.size() + tail.size()) {
    out.push_back({text::utf8_lossy(head + tail), 0});
    return;
  }
  const std::string_view kept_head = text::utf8_prefix(head, head.size());
  std::size_t skip = 0;
  while (skip < tail.size() && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
  const std::uint64_t gap = total - kept_head.size() - (tail.size() - skip);
  out.push_back({text::utf8_lossy(kept_head), 0});
  out.push_back({{}, gap});
  out.push_back({text::utf8_lossy(std::string_view(tail).substr(skip)), 0});
}

}  // namespace

Awaitable execute_command(const ToolContext& ctx, const json::Value& args) {
  const std::string command = required_text_arg(args, "command");
  const std::uint64_t timeout =
      std::min(count_arg(args, "timeout_secs").value_or(ctx.default_timeout_secs), kMaxTimeoutSecs);
  for (std::string_view pattern : kBlockedCommandPatterns) {
    if (command.find(pattern) != std::string::npos)
      throw ToolError(fmt::format("Command blocked for safety: contains '{}'", pattern));
  }

  process::Command cmd{"sh", {"-c", command}};
  cmd.cwd = ctx.project_root;
  cmd.env = process::Environment::clean();
  cmd.env.set("HOME", ctx.project_root.string())
      .set("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin")
      .set("LANG", "en_US.UTF-8")
      .set("TERM", "dumb");
  cmd.time_limit = std::chrono::seconds(timeout);
  // The answer is cut to max_output_len bytes: more than that of each end
  // of each stream is never shown, so more is never held.
  const std::size_t keep = ctx.max_output_len + 8;
  cmd.capture_limit = keep;
  cmd.capture_tail = keep;

  process::Result r;
  try {
    r = co_await children::run(std::move(cmd), ctx.stop);
  } catch (const process::Error& e) {
    throw ToolError(fmt::format("Failed to execute command: {}", e.what()));
  }
  if (r.timed_out) throw ToolError(fmt::format("Command timed out after {}s: {}", timeout, command));
  if (ctx.stop.stop_requested()) throw ToolError(fmt::format("Command cancelled: {}", command));

  const int code = r.status.signal != 0 ? -1 : r.status.code;
  Output out{{fmt::format("$ {}\nExit code: {}\n", command, code), 0}};
  if (r.out_bytes > 0) {
    out.push_back({"\nSTDOUT:\n", 0});
    append_stream(out, r.out, r.out_tail, r.out_bytes);
  }
  if (r.err_bytes > 0) {
    out.push_back({"\nSTDERR:\n", 0});
    append_stream(out, r.err, r.err_tail, r.err_bytes);
  }
  co_return out;
}

}  // namespace corvanta::sidekick::tools::arms
