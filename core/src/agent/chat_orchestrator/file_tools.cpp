// read_file, write_file, edit_file and list_dir: file contents and one
// folder level, every path kept inside the project.

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "agent/chat_orchestrator/tool_arms.h"
#include "corvanta/agent/chat_orchestrator/security.h"
#include "corvanta/files/files.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::chat_orchestrator {

namespace fs = std::filesystem;

fs::path resolve_tool_path(std::string_view working_dir, std::string_view path) {
  files::ResolvedPath resolved = files::resolve_within(fs::path(working_dir), path, files::MissingFolders::refused);
  switch (resolved.problem) {
    case files::PathProblem::none: return std::move(resolved.path);
    case files::PathProblem::unresolvable:
      throw std::runtime_error(fmt::format("Failed to resolve path: {}", resolved.at.string()));
    case files::PathProblem::no_parent: throw std::runtime_error("Invalid path: no parent directory");
    case files::PathProblem::missing_parent:
      throw std::runtime_error(
          fmt::format("Path traversal blocked: parent directory does not exist: {}", resolved.at.string()));
    case files::PathProblem::unresolvable_parent:
      throw std::runtime_error(fmt::format("Failed to resolve parent: {}", resolved.at.string()));
    case files::PathProblem::no_file_name: throw std::runtime_error("Invalid path: no filename");
    case files::PathProblem::outside: break;
  }
  // the answer names the path as asked, made absolute: where a link leads
  // (another folder, a /proc/<pid> of the daemon) is not the model's to learn
  const fs::path asked = (path.starts_with("/") ? fs::path(path) : resolved.root / fs::path(path)).lexically_normal();
  throw std::runtime_error(
      fmt::format("PATH_TRAVERSAL_BLOCKED: Path '{}' resolves to '{}' which is outside the project directory '{}'",
                  path, asked.string(), resolved.root.string()));
}

namespace arms {

namespace {

// One lock per file being changed, so that two edits of one path do not
// both read the old text and lose one change. Entries go with their last user.
class PathLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(const fs::path& p) {
    std::lock_guard guard(mutex_);
    auto& weak = locks_[p.string()];
    auto lock = weak.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      weak = lock;
    }
    if (locks_.size() > 1024) std::erase_if(locks_, [](const auto& kv) { return kv.second.expired(); });
    return lock;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks_;
};

PathLocks& path_locks() {
  static PathLocks locks;
  return locks;
}

std::string read_text(const fs::path& p) {
  try {
    return text::read_utf8_file(p);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Failed to read file {}: {}", p.string(), e.what()));
  }
}

// Replaces the file's content atomically; an existing file keeps its
// permission bits whatever the creation mask.
void write_text(const fs::path& p, std::string_view content) {
  try {
    files::write_text(p, content);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Failed to write file {}: {}", p.string(), e.what()));
  }
}

// The policy of every tool that changes files.
void require_write_policy(const RunState& state, const fs::path& target = {}) {
  if (state.must_create_task_first && !state.task_id && !state.edits_files_itself)
    require_policy(state, PolicyAction::task_execution());
  require_policy(state, PolicyAction::file_write(target.string()));
}

// A whole number of at least 1 from a JSON number argument.
std::optional<std::size_t> positive_count(const ToolCall& call, std::string_view key) {
  auto n = number_arg(call, key);
  if (!n || !std::isfinite(*n) || *n < 1) return std::nullopt;
  return *n >= 1e15 ? static_cast<std::size_t>(1e15) : static_cast<std::size_t>(*n);
}

}  // namespace

ToolExecutionResult read_file(const RunState& state, const ToolCall& call) {
  const std::string path = require_string(call, "read_file", {"file_path", "path"});
  const fs::path resolved = resolve_tool_path(state.working_dir, path);
  std::string content = read_text(resolved);
  const auto offset = positive_count(call, "offset");
  const auto limit = positive_count(call, "limit");
  if (offset || limit) {
    // lines first..first+limit-1, 1-based, each with its own line end
    const std::size_t first = offset.value_or(1);
    std::size_t line = 1, begin = 0;
    while (line < first && begin < content.size()) {
      const std::size_t nl = content.find('\n', begin);
      begin = nl == std::string::npos ? content.size() : nl + 1;
      ++line;
    }
    std::size_t end = begin;
    for (std::size_t taken = 0; end < content.size() && (!limit || taken < *limit); ++taken) {
      const std::size_t nl = content.find('\n', end);
      end = nl == std::string::npos ? content.size() : nl + 1;
    }
    content = content.substr(begin, end - begin);
  }
  return succeeded(security::sanitize_tool_output(content));
}

ToolExecutionResult write_file(const RunState& state, const ToolCall& call) {
  require_write_policy(state);
  const std::string path = require_string(call, "write_file", {"file_path", "path"});
  const std::string content = require_string(call, "write_file", {"content"});
  const fs::path resolved = resolve_tool_path(state.working_dir, path);
  auto lock = path_locks().lock_for(resolved);
  std::lock_guard guard(*lock);
  write_text(resolved, content);
  return succeeded(fmt::format("Written to {}", resolved.string()));
}

ToolExecutionResult edit_file(const RunState& state, const ToolCall& call) {
  require_write_policy(state);
  const std::string path = require_string(call, "edit_file", {"file_path", "path"});
  const std::string old_string = require_string(call, "edit_file", {"old_string"});
  const std::string new_string = require_string(call, "edit_file", {"new_string"});
  const bool replace_all = bool_arg(call, "replace_all").value_or(false);
  if (old_string.empty()) return refused("old_string must not be empty: give the exact text to replace");
  const fs::path resolved = resolve_tool_path(state.working_dir, path);
  auto lock = path_locks().lock_for(resolved);
  std::lock_guard guard(*lock);
  const std::string content = read_text(resolved);
  std::size_t count = 0;
  for (std::size_t pos = content.find(old_string); pos != std::string::npos;
       pos = content.find(old_string, pos + old_string.size())) {
    ++count;
  }
  if (count == 0) return refused(fmt::format("String '{}' not found in file", old_string));
  if (count > 1 && !replace_all) {
    return refused(fmt::format(
        "String '{}' found {} times in file: include more surrounding text to make it unique, or set replace_all "
        "to true to replace every occurrence",
        old_string, count));
  }
  std::string edited;
  edited.reserve(content.size() + count * new_string.size());
  std::size_t from = 0;
  for (std::size_t pos = content.find(old_string); pos != std::string::npos;
       pos = content.find(old_string, from)) {
    edited.append(content, from, pos - from);
    edited += new_string;
    from = pos + old_string.size();
  }
  edited.append(content, from);
  write_text(resolved, edited);
  return succeeded(fmt::format("Edited {}", resolved.string()));
}

ToolExecutionResult list_dir(const RunState& state, const ToolCall& call) {
  const std::string path = string_arg(call, "path").value_or(".");
  const fs::path resolved = resolve_tool_path(state.working_dir, path);
  std::error_code ec;
  fs::directory_iterator it(resolved, ec);
  if (ec) throw std::runtime_error(fmt::format("Failed to read directory: {}", resolved.string()));
  std::string out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const bool dir = fs::is_directory(it->path(), sec);  // follows links
    out += fmt::format("{} {}\n", dir ? "[DIR]" : "[FILE]", text::utf8_lossy(it->path().filename().string()));
  }
  if (ec) throw std::runtime_error(fmt::format("Failed to read directory {}: {}", resolved.string(), ec.message()));
  return succeeded(std::move(out));
}

}  // namespace arms
}  // namespace corvanta::agent::chat_orchestrator
