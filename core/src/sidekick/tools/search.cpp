// grep_codebase and find_files: searches inside the project, each bounded
// by lines kept and by a time limit.

#include <algorithm>

#include <fmt/format.h>

#include <re2/re2.h>
#include <sys/stat.h>

#include "corvanta/files/beneath.h"
#include "corvanta/files/glob.h"
#include "corvanta/files/walk.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"
#include "corvanta/sidekick/tools/file_ops.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools::arms {

namespace fs = std::filesystem;

namespace {

// Lines of one search result line are cut here: the whole answer is capped
// far below anyway.
constexpr std::size_t kLineLimit = 64 * 1024;
// Larger files are not searched: logs and dumps, not the project's text.
constexpr std::size_t kFileLimit = 8u << 20;

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The folder (or file) `path` names, as a path beneath the project's root;
// the workspace check has passed, this is where it is opened.
std::string beneath_root(const files::ProjectRoot& root, const fs::path& project, std::string_view path) {
  const fs::path resolved = file_ops::resolve_workspace_path(project, path);
  std::optional<std::string> rel = root.relative(resolved.string());
  if (!rel) throw ToolError(fmt::format("Path '{}' is outside the workspace", path));
  return *rel == "." ? std::string() : std::move(*rel);
}

// `shown` (the path as the model gave it) joined with a path below it.
std::string shown_path(std::string_view shown, std::string_view below) {
  if (below.empty()) return std::string(shown);
  std::string out(shown);
  if (!out.ends_with('/')) out += '/';
  return out.append(below);
}

// What the blocking part of a search needs of the run: copied, since a
// cancelled run may be gone while the walk ends.
struct SearchRun {
  fs::path project;
  std::chrono::milliseconds time;
  std::stop_token stop;
  explicit SearchRun(const ToolContext& ctx)
      : project(ctx.project_root),
        time(std::chrono::duration_cast<std::chrono::milliseconds>(ctx.search_time_limit)),
        stop(ctx.stop) {}
  files::WalkOptions walk() const {
    files::WalkOptions options;
    options.limits.time = time;
    return options;
  }
};

bool looks_binary(std::string_view content) {
  return content.substr(0, std::min<std::size_t>(content.size(), 8192)).find('\0') != std::string_view::npos;
}

}  // namespace

// Both tools walk the project's folders beneath its root (links are neither
// entered nor listed) and read each file there at the moment of the read:
// a file outside, or one of the daemon's own under another name, is never
// searched.
Awaitable grep_codebase(const ToolContext& ctx, const json::Value& args) {
  const std::string pattern = required_text_arg(args, "pattern");
  const std::string path = text_arg(args, "path").value_or(".");
  const auto file_pattern = text_arg(args, "file_pattern");
  const std::uint64_t max_results = std::min<std::uint64_t>(count_arg(args, "max_results").value_or(50), 200);
  file_ops::resolve_workspace_path(ctx.project_root, path);
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<RE2>(pattern, options);
  if (!re->ok()) throw ToolError(fmt::format("grep failed: invalid pattern: {}", re->error()));
  if (file_pattern) {
    try {
      files::glob_match_name(*file_pattern, "x");
    } catch (const files::GlobError& e) {
      throw ToolError(fmt::format("grep failed: invalid file pattern: {}", e.what()));
    }
  }
  auto search = [run = SearchRun(ctx), path, file_pattern, max_results, re]() -> std::vector<std::string> {
    static constexpr std::string_view kExtensions[] = {"rs", "ts",   "tsx",  "js", "jsx",  "py",
                                                       "go", "toml", "json", "md", "yaml", "yml"};
    std::vector<std::string> lines;
    const files::ProjectRoot root(run.project);
    const std::string start = beneath_root(root, run.project, path);
    const auto wanted = [&](std::string_view name) {
      if (file_pattern && files::glob_match_name(*file_pattern, name)) return true;
      const auto dot = name.rfind('.');
      if (dot == std::string_view::npos) return false;
      const std::string_view ext = name.substr(dot + 1);
      return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
    };
    const auto grep_file = [&](const std::string& rel, const std::string& shown) {
      std::string content;
      try {
        content = root.read(rel, kFileLimit);
      } catch (const std::system_error&) {
        return;  // gone, too large, refused, or leading out
      }
      if (looks_binary(content)) return;
      std::size_t number = 0;
      for (std::size_t pos = 0; pos < content.size() && lines.size() < max_results;) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        const std::string_view line = std::string_view(content).substr(pos, end - pos);
        ++number;
        if (RE2::PartialMatch(line, *re))
          lines.push_back(fmt::format("{}:{}:{}", shown, number, text::utf8_prefix(line, kLineLimit)));
        pos = end + 1;
      }
    };
    std::optional<struct stat> st = root.status(start);
    if (st && S_ISREG(st->st_mode)) {
      grep_file(start, path);
      return lines;
    }
    files::walk_beneath(root, start, run.walk(), [&](const files::WalkItem& item) {
      if (lines.size() >= max_results || run.stop.stop_requested()) return files::WalkStep::stop;
      if (item.is_directory) {
        for (std::string_view skipped : {"node_modules", "target", ".git", "dist", "build"})
          if (item.name == skipped) return files::WalkStep::skip;
        return files::WalkStep::go_on;
      }
      if (!item.is_file || item.is_link || !wanted(item.name)) return files::WalkStep::go_on;
      const std::string below = start.empty() ? item.relative : item.relative.substr(start.size() + 1);
      grep_file(item.relative, shown_path(path, below));
      return files::WalkStep::go_on;
    });
    return lines;
  };
  std::vector<std::string> lines;
  try {
    lines = co_await runtime::spawn_blocking(std::move(search));
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    throw ToolError(fmt::format("grep failed: {}", e.what()));
  }
  if (lines.empty()) co_return text_output(fmt::format("No matches found for pattern: {}", pattern));
  co_return text_output(fmt::format("Found {} matches for '{}':\n{}", lines.size(), pattern, join(lines)));
}

Awaitable find_files(const ToolContext& ctx, const json::Value& args) {
  const std::string pattern = required_text_arg(args, "pattern");
  std::string path = text_arg(args, "path").value_or(".");
  file_ops::resolve_workspace_path(ctx.project_root, path);
  try {
    files::glob_match_name(pattern, "x");
  } catch (const files::GlobError& e) {
    throw ToolError(fmt::format("find failed: invalid pattern: {}", e.what()));
  }
  auto find = [run = SearchRun(ctx), path, pattern]() -> std::vector<std::string> {
    std::vector<std::string> lines;
    const files::ProjectRoot root(run.project);
    const std::string start = beneath_root(root, run.project, path);
    // as find prints it: a path that begins with "-" is given as "./-..."
    const std::string shown = path.starts_with('-') ? "./" + path : path;
    files::walk_beneath(root, start, run.walk(), [&](const files::WalkItem& item) {
      if (lines.size() >= 100 || run.stop.stop_requested()) return files::WalkStep::stop;
      if (item.is_directory) {
        for (std::string_view skipped : {"node_modules", "target", ".git"})
          if (item.name == skipped) return files::WalkStep::skip;
        return files::WalkStep::go_on;
      }
      if (item.is_file && !item.is_link && files::glob_match_name(pattern, item.name)) {
        const std::string below = start.empty() ? item.relative : item.relative.substr(start.size() + 1);
        lines.push_back(shown_path(shown, below));
      }
      return files::WalkStep::go_on;
    });
    return lines;
  };
  std::vector<std::string> lines;
  try {
    lines = co_await runtime::spawn_blocking(std::move(find));
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    throw ToolError(fmt::format("find failed: {}", e.what()));
  }
  if (lines.empty()) co_return text_output(fmt::format("No files found matching: {}", pattern));
  co_return text_output(fmt::format("Found {} files matching '{}':\n{}", lines.size(), pattern, join(lines)));
}

}  // namespace corvanta::sidekick::tools::arms
