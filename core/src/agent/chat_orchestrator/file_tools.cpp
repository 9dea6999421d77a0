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
#include "corvanta/agent/checkpoints/checkpoints.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::chat_orchestrator {

namespace fs = std::filesystem;

namespace {

// The absolute form of a path as asked, for answers: where a link leads
// (another folder, a /proc/<pid> of the daemon) is not the model's to learn.
fs::path asked_path(const files::ProjectRoot& root, std::string_view path) {
  // Works on the text alone and follows no link: "src/../a.txt" becomes "a.txt" under the root,
  // and an absolute path keeps its own start.
  return (path.starts_with("/") ? fs::path(path) : root.real_path() / fs::path(path)).lexically_normal();
}

[[noreturn]] void outside(const files::ProjectRoot& root, std::string_view path) {
  throw std::runtime_error(
      fmt::format("PATH_TRAVERSAL_BLOCKED: Path '{}' resolves to '{}' which is outside the project directory '{}'",
                  path, asked_path(root, path).string(), root.real_path().string()));
}

}  // namespace

namespace arms {

// Each tool call here opens its root through this function, so the checkpoint store is refused
// before a path is looked at. A working directory that cannot be opened surfaces as a plain
// runtime_error.
files::ProjectRoot tool_root(const RunState& state) {
  try {
    files::ProjectRoot root{fs::path(state.working_dir)};
    root.refuse_folder(checkpoints::kStoreFolder);
    return root;
  } catch (const files::BeneathError& e) {
    throw std::runtime_error(fmt::format("Failed to resolve path: {}: {}", state.working_dir, e.code().message()));
  }
}

// Gives the path in the form the root's operations take, or throws when it has none inside the
// project.
std::string tool_relative(const files::ProjectRoot& root, std::string_view path) {
  std::optional<std::string> rel = root.relative(path);
  if (!rel) outside(root, path);
  return std::move(*rel);
}

// Throws on every path, and callers rely on that: read_text, for one, would go on with an empty
// text if it returned. Specific problems get their own message; the rest start with `failed`, as
// in "Failed to read file", then the asked path and the system's reason.
void refuse_tool_path(const files::ProjectRoot& root, std::string_view path, const files::BeneathError& e,
                      std::string_view failed) {
  using files::BeneathProblem;
  const std::error_code code = e.code();
  if (code == BeneathProblem::outside) outside(root, path);
  if (code == BeneathProblem::refused_folder)
    throw std::runtime_error(fmt::format(
        "PATH_TRAVERSAL_BLOCKED: Path '{}' lies in the project's checkpoint store, which the tools do not open", path));
  if (code == BeneathProblem::daemon_file)
    throw std::runtime_error(fmt::format(
        "PATH_TRAVERSAL_BLOCKED: Path '{}' is one of the daemon's own files, which the tools do not open", path));
  if (code == BeneathProblem::no_file_name) throw std::runtime_error("Invalid path: no filename");
  // Names the missing folder from the error, not the file that was asked for.
  if (e.at() == files::BeneathError::At::parent && code == std::errc::no_such_file_or_directory)
    throw std::runtime_error(fmt::format("Path traversal blocked: parent directory does not exist: {}",
                                         (root.real_path() / e.path()).string()));
  throw std::runtime_error(fmt::format("{} {}: {}", failed, asked_path(root, path).string(), code.message()));
}

}  // namespace arms

// Gives the real path of an existing file with its links resolved, or the place a new file would
// take. A RunState holding only the working directory is enough for tool_root.
fs::path resolve_tool_path(std::string_view working_dir, std::string_view path) {
  RunState state;
  state.working_dir = std::string(working_dir);
  const files::ProjectRoot root = arms::tool_root(state);
  const std::string rel = arms::tool_relative(root, path);
  try {
    if (root.status(rel)) return root.real_path() / root.resolved(rel);
    // a file to be made: its folder must be there, inside
    const auto slash = rel.rfind('/');
    // "a/b.txt" splits into "a" and "b.txt"; a name without a slash has the root itself as its
    // folder, written as an empty string.
    const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // Thrown inside the try on purpose: the handler below turns it into the message about a
    // missing parent directory.
    if (!root.status(folder))
      throw files::BeneathError(std::make_error_code(std::errc::no_such_file_or_directory), folder,
                                files::BeneathError::At::parent);
    // Reached only when the path itself does not exist. This error is no BeneathError, so it
    // passes the handler below unchanged.
    if (name.empty() || name == "." || name == "..") throw std::runtime_error("Invalid path: no filename");
    const std::string real_folder = root.resolved(folder);
    return root.real_path() / (real_folder.empty() ? fs::path(name) : fs::path(real_folder) / name);
  } catch (const files::BeneathError& e) {
    arms::refuse_tool_path(root, path, e, "Failed to resolve path:");
  }
}

namespace arms {

namespace {

// One lock per file being changed, so that two edits of one path do not
// both read the old text and lose one change. Entries go with their last user.
class PathLocks {
 public:
  // The map's own mutex is held for the whole lookup, so two callers asking for one path at once
  // cannot each make a lock. The map holds weak pointers: the caller must keep the returned
  // pointer for as long as it holds the lock.
  std::shared_ptr<std::mutex> lock_for(const fs::path& p) {
    std::lock_guard guard(mutex_);
    auto& weak = locks_[p.string()];
    auto lock = weak.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      weak = lock;
    }
    // Expired entries stay until the map passes 1024, then go in one sweep. The entry just handed
    // out survives it, since `lock` still owns its mutex.
    if (locks_.size() > 1024) std::erase_if(locks_, [](const auto& kv) { return kv.second.expired(); });
    return lock;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// One table for the whole process, so that runs with separate states still meet at the same lock.
PathLocks& path_locks() {
  static PathLocks locks;
  return locks;
}

// The file's text, opened beneath the project's root.
std::string read_text(const files::ProjectRoot& root, std::string_view path, const std::string& rel) {
  std::string text;
  try {
    text = root.read(rel, files::max_file_bytes());
  } catch (const files::BeneathError& e) {
    refuse_tool_path(root, path, e, "Failed to read file");
  }
  // The tools hand file contents on as text, so a file with other bytes is refused rather than
  // altered.
  if (!text::is_valid_utf8(text))
    throw std::runtime_error(
        fmt::format("Failed to read file {}: stream did not contain valid UTF-8", (root.real_path() / rel).string()));
  return text;
}

// Replaces the file's content atomically beneath the root; an existing
// file keeps its permission bits whatever the creation mask.
void write_text(const files::ProjectRoot& root, std::string_view path, const std::string& rel, std::string_view content) {
  try {
    root.write(rel, content);
  } catch (const files::BeneathError& e) {
    refuse_tool_path(root, path, e, "Failed to write file");
  }
}

// Where the file lies now, for the lock of its writers and the answer: an
// inside link's target, or for a file to be made its folder's real place,
// so that every name of one file takes the same lock before it exists too.
fs::path located(const files::ProjectRoot& root, std::string_view path, const std::string& rel) {
  try {
    // The file exists: its resolved place is the key, so a link and its target share one lock.
    if (root.status(rel)) return root.real_path() / root.resolved(rel);
    const fs::path lexical(rel);
    const std::string folder = lexical.parent_path().string();
    // For a new file only the folder can be resolved. If "docs" links to "src/docs", then
    // "docs/a.md" gives "src/docs/a.md" under the root.
    if (!folder.empty() && root.status(folder))
      return (root.real_path() / root.resolved(folder) / lexical.filename()).lexically_normal();
  } catch (const files::BeneathError& e) {
    refuse_tool_path(root, path, e, "Failed to resolve path:");
  }
  // Left for names directly in the root and for folders that do not exist yet.
  return (root.real_path() / rel).lexically_normal();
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
  const files::ProjectRoot root = tool_root(state);
  std::string content = read_text(root, path, tool_relative(root, path));
  const auto offset = positive_count(call, "offset");
  const auto limit = positive_count(call, "limit");
  // With neither argument the whole file is returned. For "a\nb\nc\n", offset 2 and limit 1, the
  // first loop puts begin at 2, the second puts end at 4, and the result is "b\n".
  if (offset || limit) {
    // lines first..first+limit-1, 1-based, each with its own line end
    const std::size_t first = offset.value_or(1);
    std::size_t line = 1, begin = 0;
    // An offset past the last line stops at the end of the text and gives an empty result, not an
    // error.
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
  // Cleaned after the cut, so line numbers refer to the file as it is on disk.
  return succeeded(security::sanitize_tool_output(content));
}

ToolExecutionResult write_file(const RunState& state, const ToolCall& call) {
  require_write_policy(state);
  const std::string path = written_path(call, "write_file");
  const std::string content = require_string(call, "write_file", {"content"});
  const files::ProjectRoot root = tool_root(state);
  const std::string rel = tool_relative(root, path);
  // The same lock edit_file takes, so that a write cannot land between an edit's reading and its
  // writing. The pointer is declared before the guard and so outlives it.
  auto lock = path_locks().lock_for(located(root, path, rel));
  std::lock_guard guard(*lock);
  write_text(root, path, rel, content);
  // looked at again: a dangling link inside is written at its target
  return succeeded(fmt::format("Written to {}", located(root, path, rel).string()));
}

ToolExecutionResult edit_file(const RunState& state, const ToolCall& call) {
  require_write_policy(state);
  const std::string path = written_path(call, "edit_file");
  const std::string old_string = require_string(call, "edit_file", {"old_string"});
  const std::string new_string = require_string(call, "edit_file", {"new_string"});
  const bool replace_all = bool_arg(call, "replace_all").value_or(false);
  // An empty text matches everywhere and moves the search on by nothing, so the counting loop
  // below would never end.
  if (old_string.empty()) return refused("old_string must not be empty: give the exact text to replace");
  const files::ProjectRoot root = tool_root(state);
  const std::string rel = tool_relative(root, path);
  const fs::path where = located(root, path, rel);
  auto lock = path_locks().lock_for(where);
  std::lock_guard guard(*lock);
  // Read only once the lock is held; a text read earlier could miss another edit and then
  // overwrite it.
  const std::string content = read_text(root, path, rel);
  std::size_t count = 0;
  // Matches do not overlap, as each search starts after the last match: "aa" is found twice in
  // "aaaa" and once in "aaa". The replacing loop steps the same way, so the count is the number of
  // replacements.
  for (std::size_t pos = content.find(old_string); pos != std::string::npos;
       pos = content.find(old_string, pos + old_string.size())) {
    ++count;
  }
  if (count == 0) return refused(fmt::format("String '{}' not found in file", old_string));
  // Several matches without replace_all change nothing, since the call does not say which one is
  // meant.
  if (count > 1 && !replace_all) {
    return refused(fmt::format(
        "String '{}' found {} times in file: include more surrounding text to make it unique, or set replace_all "
        "to true to replace every occurrence",
        old_string, count));
  }
  std::string edited;
  // An upper bound that leaves the removed text in the sum, so the string need not grow while it
  // is built.
  edited.reserve(content.size() + count * new_string.size());
  std::size_t from = 0;
  // Searches the original content, never the result, so a new text that contains the old one is
  // not replaced again: "a" to "aa" turns "a b a" into "aa b aa".
  for (std::size_t pos = content.find(old_string); pos != std::string::npos; pos = content.find(old_string, from)) {
    edited.append(content, from, pos - from);
    edited += new_string;
    from = pos + old_string.size();
  }
  // The rest after the last match; when that match ended the file, `from` equals the size and
  // nothing is added.
  edited.append(content, from);
  write_text(root, path, rel, edited);
  return succeeded(fmt::format("Edited {}", where.string()));
}

ToolExecutionResult list_dir(const RunState& state, const ToolCall& call) {
  // Without a path the project's root is listed.
  const std::string path = string_arg(call, "path").value_or(".");
  const files::ProjectRoot root = tool_root(state);
  const std::string rel = tool_relative(root, path);
  std::vector<files::BeneathEntry> entries;
  try {
    entries = root.list(rel);
  } catch (const files::BeneathError& e) {
    const std::error_code code = e.code();
    // Problems of the root's own kind keep their specific messages; a system error gets a short
    // one without its reason.
    if (code.category() == files::beneath_category()) refuse_tool_path(root, path, e, "Failed to read directory");
    throw std::runtime_error(fmt::format("Failed to read directory: {}", asked_path(root, path).string()));
  }
  std::string out;
  // One line per entry, in the order the root gives them. Names that are not valid UTF-8 are
  // converted so that the output stays valid text; an empty folder gives an empty output.
  for (const files::BeneathEntry& entry : entries)
    out += fmt::format("{} {}\n", entry.is_directory ? "[DIR]" : "[FILE]", text::utf8_lossy(entry.name));
  return succeeded(std::move(out));
}

}  // namespace arms
}  // namespace corvanta::agent::chat_orchestrator
