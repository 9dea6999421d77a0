// read_file, write_file and list_directory, every path kept inside the
// project: checked first for the model's sake, then opened beneath the
// project's root so that a link swapped in meanwhile leads nowhere else.

#include "corvanta/sidekick/tools/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/lines.h"
#include "corvanta/text/utf8.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools {

namespace fs = std::filesystem;

namespace file_ops {

// Folders that do not exist yet are allowed, since write_file creates them later; a problem
// reported by resolve_within becomes a ToolError quoting the path as the model gave it. The search
// tools share this check, and grep_codebase and find_files first call it only for the throw.
fs::path resolve_workspace_path(const fs::path& root, std::string_view path) {
  files::ResolvedPath resolved = files::resolve_within(root, path, files::MissingFolders::allowed);
  if (resolved.problem != files::PathProblem::none)
    throw ToolError(fmt::format("Path '{}' is outside the workspace", path));
  return std::move(resolved.path);
}

}  // namespace file_ops

namespace arms {

namespace {

// For a system_error only the code's message is returned; the text given to its constructor is
// left out. Other exceptions give their what().
std::string error_text(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
  return e.what();
}

// The resolved path as a path beneath the project's root, which the file is
// then opened from: a link swapped in since the check leads nowhere outside.
std::string inside(const files::ProjectRoot& project, const fs::path& resolved, std::string_view path) {
  std::optional<std::string> rel = project.relative(resolved.string());
  if (!rel) throw ToolError(fmt::format("Path '{}' is outside the workspace", path));
  return std::move(*rel);
}

// `start` counts from 0 while the printed numbers count from 1: start 4 with limit 2 shows the
// lines numbered 5 and 6. A start past the last line gives an empty string.
std::string numbered_lines(std::string_view content, std::uint64_t start, std::uint64_t limit) {
  const auto lines = text::split_lines(content);
  std::string out;
  std::uint64_t shown = 0;
  // `shown` is counted apart from `i`, so a limit of UINT64_MAX is compared as it is; start +
  // limit could wrap around.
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
  // The captures are copies, because the job runs on the blocking pool and may outlast a cancelled
  // run. Failures come back as the second string, and empty means success, so an empty file still
  // counts as read.
  auto read = [root = ctx.project_root, resolved, path]() -> std::pair<std::string, std::string> {
    try {
      const files::ProjectRoot project(root);
      std::string text = project.read(inside(project, resolved, path), files::max_file_bytes());
      if (!text::is_valid_utf8(text))
        throw std::system_error(EILSEQ, std::generic_category(), "stream did not contain valid UTF-8");
      return {std::move(text), {}};
    } catch (const ToolError& e) {
      // inside() has already worded this message in full, so it goes out without the "Failed to
      // read" prefix of the next handler.
      return {{}, e.what()};
    } catch (const std::exception& e) {
      return {{}, fmt::format("Failed to read '{}': {}", path, error_text(e))};
    }
  };
  auto [content, error] = co_await runtime::spawn_blocking(std::move(read));
  if (!error.empty()) throw ToolError(error);
  const auto offset = count_arg(args, "offset");
  // The model counts lines from 1: offset 5 gives start 4. A missing offset and 0 both begin at
  // the top, and the test keeps 0 - 1 from wrapping.
  const std::uint64_t start = offset && *offset >= 1 ? *offset - 1 : 0;
  // Without a limit the rest of the file is returned, and execute_tool caps it; a limit of 0
  // leaves only the "File:" header.
  const std::uint64_t limit = count_arg(args, "limit").value_or(UINT64_MAX);
  co_return text_output(fmt::format("File: {}\n{}", path, numbered_lines(content, start, limit)));
}

Awaitable write_file(const ToolContext& ctx, const json::Value& args) {
  const std::string path = required_text_arg(args, "path");
  const std::string content = required_text_arg(args, "content");
  const fs::path resolved = file_ops::resolve_workspace_path(ctx.project_root, path);
  // The job returns its error text, and an empty string means the file was written.
  auto write = [root = ctx.project_root, resolved, content, path]() -> std::string {
    std::string rel;
    try {
      const files::ProjectRoot project(root);
      rel = inside(project, resolved, path);
      // For "src/a/b.txt" this is "src/a"; for a file directly in the root it is empty, and there
      // is no folder to create.
      const fs::path folder = fs::path(rel).parent_path();
      // A try of its own, so that a folder that cannot be made is told apart from a failed write;
      // returning here also skips the write.
      try {
        if (!folder.empty()) project.create_folders(folder.string());
      } catch (const std::exception& e) {
        return fmt::format("Failed to create directory for '{}': {}", path, error_text(e));
      }
      project.write(rel, content);
    } catch (const ToolError& e) {
      return e.what();
    } catch (const std::exception& e) {
      return fmt::format("Failed to write '{}': {}", path, error_text(e));
    }
    return {};
  };
  const std::string error = co_await runtime::spawn_blocking(std::move(write));
  if (!error.empty()) throw ToolError(error);
  // The size is in bytes, not characters. The lines are counted with the same split_lines that
  // read_file numbers by, so the two agree.
  co_return text_output(
      fmt::format("Wrote {} bytes ({} lines) to {}", content.size(), text::split_lines(content).size(), path));
}

Awaitable list_directory(const ToolContext& ctx, const json::Value& args) {
  const std::string path = text_arg(args, "path").value_or(".");
  const fs::path resolved = file_ops::resolve_workspace_path(ctx.project_root, path);
  auto list = [root = ctx.project_root, resolved, path]() -> std::pair<std::vector<std::string>, std::string> {
    std::vector<std::string> names;
    try {
      const files::ProjectRoot project(root);
      // the folder by its real path, which holds no link: each entry's own
      // type is then read there, and a link to a folder is not shown as one
      const files::ProjectRoot folder = project.open_folder(project.resolved(inside(project, resolved, path)));
      for (const files::BeneathEntry& entry : folder.list("")) {
        // The lossy name is for display only; the fstatat below needs entry.name, the bytes as
        // they are on disk.
        std::string name = text::utf8_lossy(entry.name);
        // Applies to files and folders alike: dot names are hidden except .corvanta, which
        // read_project_context reads from.
        if ((name.starts_with('.') && name != ".corvanta") || name == "node_modules" || name == "target") continue;
        struct stat st {};
        // An entry that cannot be examined, say one deleted since the listing, stays in the list
        // without a slash and does not fail the whole call.
        if (::fstatat(folder.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
          name += '/';
        names.push_back(std::move(name));
      }
    } catch (const ToolError& e) {
      return {{}, e.what()};
    } catch (const std::exception& e) {
      return {{}, fmt::format("Failed to read directory '{}': {}", path, error_text(e))};
    }
    // The order is by bytes and the slash already takes part in it: "Makefile" comes before
    // "src/", and "a.txt" before "a/".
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
