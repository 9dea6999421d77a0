// grep_codebase and find_files: searches inside the project through the
// system's grep and find, each bounded by lines kept and by a time limit.

#include <algorithm>

#include <fmt/format.h>

#include "corvanta/process/command.h"
#include "corvanta/sidekick/tools/file_ops.h"
#include "sidekick/tools/children.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools::arms {

namespace {

// Lines of one search result line are cut here: the whole answer is capped
// far below anyway.
constexpr std::size_t kLineLimit = 64 * 1024;

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

process::Command search_command(const ToolContext& ctx, std::string program, std::vector<std::string> args) {
  process::Command cmd{std::move(program), std::move(args)};
  cmd.cwd = ctx.project_root;
  cmd.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.search_time_limit);
  cmd.line_limit = kLineLimit;
  return cmd;
}

}  // namespace

Awaitable grep_codebase(const ToolContext& ctx, const json::Value& args) {
  const std::string pattern = required_text_arg(args, "pattern");
  const std::string path = text_arg(args, "path").value_or(".");
  const auto file_pattern = text_arg(args, "file_pattern");
  const std::uint64_t max_results = std::min<std::uint64_t>(count_arg(args, "max_results").value_or(50), 200);
  file_ops::resolve_workspace_path(ctx.project_root, path);

  std::vector<std::string> argv{"-rn"};
  for (const char* ext : {"rs", "ts", "tsx", "js", "jsx", "py", "go", "toml", "json", "md", "yaml", "yml"})
    argv.push_back(fmt::format("--include=*.{}", ext));
  if (file_pattern) argv.push_back("--include=" + *file_pattern);
  for (const char* dir : {"node_modules", "target", ".git", "dist", "build"})
    argv.push_back(fmt::format("--exclude-dir={}", dir));
  // "-e" and "--": a pattern or a path that begins with "-" stays a value
  argv.insert(argv.end(), {"-E", "-e", pattern, "--", path});

  std::vector<std::string> lines;
  try {
    lines = co_await children::first_lines(search_command(ctx, "grep", std::move(argv)), max_results, ctx.stop);
  } catch (const process::Error& e) {
    throw ToolError(fmt::format("grep failed: {}", e.what()));
  }
  if (lines.empty()) co_return text_output(fmt::format("No matches found for pattern: {}", pattern));
  co_return text_output(fmt::format("Found {} matches for '{}':\n{}", lines.size(), pattern, join(lines)));
}

Awaitable find_files(const ToolContext& ctx, const json::Value& args) {
  const std::string pattern = required_text_arg(args, "pattern");
  std::string path = text_arg(args, "path").value_or(".");
  file_ops::resolve_workspace_path(ctx.project_root, path);
  // find reads a leading "-" as the start of its expression
  if (path.starts_with('-')) path = "./" + path;
  std::vector<std::string> argv{path,    "-name", pattern,      "-not", "-path", "*/node_modules/*",
                                "-not",  "-path", "*/target/*", "-not", "-path", "*/.git/*",
                                "-type", "f"};
  std::vector<std::string> lines;
  try {
    lines = co_await children::first_lines(search_command(ctx, "find", std::move(argv)), 100, ctx.stop);
  } catch (const process::Error& e) {
    throw ToolError(fmt::format("find failed: {}", e.what()));
  }
  if (lines.empty()) co_return text_output(fmt::format("No files found matching: {}", pattern));
  co_return text_output(fmt::format("Found {} files matching '{}':\n{}", lines.size(), pattern, join(lines)));
}

}  // namespace corvanta::sidekick::tools::arms
