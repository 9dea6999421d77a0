// read_file, write_file and list_directory, every path kept inside the
// project.

#include "corvanta/sidekick/tools/file_ops.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/files/files.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/lines.h"
#include "corvanta/text/utf8.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools {

namespace fs = std::filesystem;

namespace file_ops {

fs::path resolve_workspace_path(const fs::path& root, std::string_view path) {
  files::ResolvedPath resolved = files::resolve_within(root, path, files::MissingFolders::allowed);
  if (resolved.problem != files::PathProblem::none)
    throw ToolError(fmt::format("Path '{}' is outside the workspace", path));
  return std::move(resolved.path);
}

}  // namespace file_ops

namespace arms {

namespace {

std::string error_text(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
  return e.what();
}

std::string numbered_lines(std::string_view content, std::uint64_t start, std::uint64_t limit) {
  const auto lines = text::split_lines(content);
  std::string out;
  std::uint64_t shown = 0;
  for (std::uint64_t i = start; i < lines.size() && shown < limit; ++i, ++shown) {
    if (shown > 0) out += '\n';
    out += fmt::format("{:>4}  {}", i + 1, lines[i]);
  }
  return out;
}

}  // namespace

Awaitable read_file(const ToolContext& ctx, const json::Value& args) {
  const std::string path = required_text_arg(args, "path");
  const fs::path resolved = file_ops::resolve_workspace_path(ctx.project_root, path);
  auto read = [resolved]() -> std::pair<std::string, std::string> {
    try {
      return {text::read_utf8_file(resolved), {}};
    } catch (const std::exception& e) {
      return {{}, error_text(e)};
    }
  };
  auto [content, error] = co_await runtime::spawn_blocking(std::move(read));
  if (!error.empty()) throw ToolError(fmt::format("Failed to read '{}': {}", path, error));
  const auto offset = count_arg(args, "offset");
  const std::uint64_t start = offset && *offset >= 1 ? *offset - 1 : 0;
  const std::uint64_t limit = count_arg(args, "limit").value_or(UINT64_MAX);
  co_return text_output(fmt::format("File: {}\n{}", path, numbered_lines(content, start, limit)));
}

Awaitable write_file(const ToolContext& ctx, const json::Value& args) {
  const std::string path = required_text_arg(args, "path");
  const std::string content = required_text_arg(args, "content");
  const fs::path resolved = file_ops::resolve_workspace_path(ctx.project_root, path);
  auto write = [resolved, content, path]() -> std::string {
    if (resolved.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(resolved.parent_path(), ec);
      if (ec) return fmt::format("Failed to create directory for '{}': {}", path, ec.message());
    }
    try {
      files::write_text(resolved, content);
    } catch (const std::exception& e) {
      return fmt::format("Failed to write '{}': {}", path, error_text(e));
    }
    return {};
  };
  const std::string error = co_await runtime::spawn_blocking(std::move(write));
  if (!error.empty()) throw ToolError(error);
  co_return text_output(fmt::format("Wrote {} bytes ({} lines) to {}", content.size(),
                                    text::split_lines(content).size(), path));
}

Awaitable list_directory(const ToolContext& ctx, const json::Value& args) {
  const std::string path = text_arg(args, "path").value_or(".");
  const fs::path resolved = file_ops::resolve_workspace_path(ctx.project_root, path);
  auto list = [resolved, path]() -> std::pair<std::vector<std::string>, std::string> {
    std::error_code ec;
    fs::directory_iterator it(resolved, ec);
    if (ec) return {{}, fmt::format("Failed to read directory '{}': {}", path, ec.message())};
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = text::utf8_lossy(it->path().filename().string());
      if ((name.starts_with('.') && name != ".corvanta") || name == "node_modules" || name == "target") continue;
      std::error_code type_ec;
      // the entry's own type: a link to a folder is not shown as a folder
      const auto status = it->symlink_status(type_ec);
      if (!type_ec && fs::is_directory(status)) name += '/';
      names.push_back(std::move(name));
    }
    if (ec) return {{}, fmt::format("Error reading entry: {}", ec.message())};
    std::sort(names.begin(), names.end());
    return {std::move(names), {}};
  };
  auto [names, error] = co_await runtime::spawn_blocking(std::move(list));
  if (!error.empty()) throw ToolError(error);
  std::string out = fmt::format("Directory: {}\n", path);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '\n';
    out += names[i];
  }
  co_return text_output(std::move(out));
}

}  // namespace arms
}  // namespace corvanta::sidekick::tools
