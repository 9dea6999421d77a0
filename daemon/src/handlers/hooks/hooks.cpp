// Hooks: listing and the .disabled list; the session event log.

#include "handlers/hooks/hooks.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/database/state_database.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/log/log.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::handlers::hooks {
namespace fs = std::filesystem;

namespace {

// Lists the files of the two type folders as hooks, switches them on and off through a list of
// names in .disabled, and pages through a session's chat messages as an event log. A hook is
// enabled unless its name is on the list. Listing is lenient and shows less when something cannot
// be read, while a toggle reports the failure, because it rewrites the whole list. The toggle that
// takes the registry checks the folder first and then calls the plain one, which does the work
// under a mutex for that folder.
constexpr std::string_view kPre = "pre-tool-use";
constexpr std::string_view kPost = "post-tool-use";

// The hooks folder is the project's own, opened beneath it with no link on
// the way: a cloned repository may ship it as a link elsewhere.
constexpr std::string_view kHooksFolder = ".corvanta/hooks";

// Serves only to find the folder's mutex; reading and writing go through the folder opened beneath
// the project.
fs::path hooks_root(const std::string& project_path) { return fs::path(project_path) / ".corvanta" / "hooks"; }

std::set<std::string> parse_disabled(std::string_view text) {
  std::set<std::string> out;
  std::size_t start = 0;
  // The bound includes the end, so a last line without a line break is read too. "a\r\n\n b" gives
  // {"a", "b"}: the carriage return, the blank line and the outer space are dropped, and repeated
  // names fall together in the set.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_unicode_whitespace(line);
    if (!line.empty()) out.emplace(line);
    start = nl + 1;
  }
  return out;
}

// The switched-off names for listing: anything that cannot be read counts
// as an empty list.
std::set<std::string> read_disabled_lenient(const files::ProjectRoot& folder) {
  try {
    return parse_disabled(agent::own_folder::read_text(folder, ".disabled"));
  } catch (const std::exception&) {
    // With an empty list each hook is shown as enabled.
    return {};
  }
}

// Toggles of one hooks folder run one at a time: each reads, changes and
// rewrites the whole list.
std::mutex& folder_mutex(const fs::path& root) {
  static std::mutex guard;
  // Entries are not erased, so the returned reference stays valid after guard is released; guard
  // protects only the map, not the work on a folder.
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::error_code ec;
  // Normalized so that spellings such as "/p/./x" and "/p/x" share one mutex.
  fs::path key = fs::absolute(root, ec).lexically_normal();
  std::lock_guard lock(guard);
  auto& m = mutexes[key.string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Whether `path` is the folder of a registered project: the registry's
// comparison of path texts, else the same folder once both are resolved.
bool registered_folder(const runtime::RwLock<project_registry::ProjectRegistry>* registry, const std::string& path) {
  // A relative path would depend on the daemon's working directory, so it is refused, as is any
  // path when there is no registry.
  if (registry == nullptr || path.empty() || !fs::path(path).is_absolute()) return false;
  std::error_code ec;
  // Fails for a folder that does not exist; only the comparison of texts can then match.
  const fs::path resolved = fs::canonical(path, ec);
  const bool resolvable = !ec;
  // The read lock is held through the loop, so the projects cannot change while they are compared.
  const auto projects = registry->read();
  for (const auto& [id, project] : projects->projects) {
    if (project_registry::same_path(project.path, path)) return true;
    if (!resolvable) continue;
    const fs::path theirs = fs::canonical(project.path, ec);
    if (!ec && theirs == resolved) return true;
  }
  return false;
}

protocol::WsResponse persist_failed(std::string_view why) {
  return protocol::error_response(500, fmt::format("Failed to persist hook toggle: {}", why), true);
}

}  // namespace

void collect_hook_scripts(const files::ProjectRoot& hooks, std::string_view hook_type,
                          const std::set<std::string>& disabled, std::vector<protocol::ToolUseHookInfo>& out) {
  std::vector<std::string> names;
  for (const auto& e : agent::own_folder::entries(hooks, hook_type))
    if (e.is_file) names.push_back(e.name);
  // Sorted by the raw file names, so the listing does not depend on the order in which the folder
  // yields its entries.
  std::stable_sort(names.begin(), names.end());
  const fs::path folder = hooks.path() / hook_type;
  for (const auto& n : names) {
    std::string name = text::utf8_lossy(n);
    // Compared in the cleaned-up form that the client sees and sends back in a toggle. Only the
    // name counts, not the type: "lint.sh" on the list switches off a file of that name in both
    // folders.
    const bool enabled = disabled.count(name) == 0;
    out.push_back(protocol::ToolUseHookInfo{std::move(name), std::string(hook_type),
                                            text::utf8_lossy((folder / n).string()), enabled});
  }
}

protocol::WsResponse handle_list_hooks(const std::string& project_path) {
  protocol::HookListData data;
  // Stays unset for an empty project path, a folder that is not found or one that cannot be
  // opened; the answer is then an empty list, not an error.
  std::optional<files::ProjectRoot> root;
  try {
    if (!project_path.empty())
      if (auto found = agent::own_folder::open(project_path, kHooksFolder)) root.emplace(std::move(*found));
  } catch (const std::exception&) {
  }
  if (root) {
    const std::set<std::string> disabled = read_disabled_lenient(*root);
    collect_hook_scripts(*root, kPre, disabled, data.hooks);
    collect_hook_scripts(*root, kPost, disabled, data.hooks);
  }
  return protocol::WsResponse{{protocol::ResponseKind::HookList, std::move(data)}};
}

protocol::WsResponse handle_toggle_hook(const std::string& project_path, const std::string& name, bool enabled) {
  // a name the list could not give back (empty, or split into lines) is
  // never stored
  if (name.empty() || name.find('\n') != std::string::npos || name.find('\r') != std::string::npos) {
    return protocol::error_response(400, fmt::format("Invalid hook name: {}", name), true);
  }
  const fs::path root = hooks_root(project_path);
  // Held until the return, so that reading, changing and writing form one step. Otherwise two
  // toggles at once could both read the old list, and the later write would lose the other's name.
  std::lock_guard lock(folder_mutex(root));
  std::optional<files::ProjectRoot> folder;
  try {
    folder.emplace(agent::own_folder::make(project_path, kHooksFolder));
  } catch (const std::exception& e) {
    return persist_failed(e.what());
  }
  // Stays empty when there is no .disabled file yet, the normal case for a first toggle.
  std::set<std::string> disabled;
  try {
    disabled = parse_disabled(agent::own_folder::read_text(*folder, ".disabled"));
  } catch (const std::system_error& e) {
    // a list that cannot be read is never rewritten from nothing: the names
    // it holds would be lost
    if (e.code() != std::errc::no_such_file_or_directory) return persist_failed(e.what());
  }
  // Repeating a toggle leaves the list as it was. The name is not checked against the files
  // present, so a hook can be switched off before its file exists.
  if (enabled) {
    disabled.erase(name);
  } else {
    disabled.insert(name);
  }
  // One name per line in sorted order, the form parse_disabled reads back: with "a.sh" on the
  // list, switching off "b.sh" writes "a.sh\nb.sh\n".
  std::string text;
  for (const auto& n : disabled) text += n + "\n";
  try {
    folder->write(".disabled", text);
  } catch (const std::exception& e) {
    return persist_failed(e.what());
  }
  return protocol::WsResponse{{protocol::ResponseKind::HookToggled, protocol::HookToggledData{name, enabled}}};
}

protocol::WsResponse handle_toggle_hook(const runtime::RwLock<project_registry::ProjectRegistry>* registry,
                                        const std::string& project_path, const std::string& name, bool enabled) {
  // the list is written into the folder: only a project's own folder
  if (!registered_folder(registry, project_path)) {
    return protocol::error_response(
        404, fmt::format("Project not found: {}. Please re-open the project.", project_path), true);
  }
  return handle_toggle_hook(project_path, name, enabled);
}

// The row's message_id, sender and created_at go out as id, role and timestamp.
json::Value event_log_entry(const database::ChatMessageRow& m, const std::string& session_id) {
  json::Object o;
  o.push_back(json::Member{"content", json::Value(m.content)});
  o.push_back(json::Member{"id", json::Value(m.message_id)});
  o.push_back(json::Member{"role", json::Value(m.sender)});
  o.push_back(json::Member{"session_id", json::Value(session_id)});
  o.push_back(json::Member{"timestamp", json::Value(m.created_at)});
  return json::Value(std::move(o));
}

protocol::WsResponse handle_get_event_log(database::StateDatabase& db, const std::string& session_id,
                                          const std::optional<json::Value>& filter, std::optional<std::uint32_t> offset,
                                          std::optional<std::uint32_t> limit) {
  // All messages are loaded even for a small page, since total counts each match.
  std::vector<database::ChatMessageRow> messages;
  try {
    messages = db.list_chat_messages(session_id);
  } catch (const std::exception& e) {
    log::logger("corvanta_daemon::handlers::misc::hooks").warn("Failed to load messages for event log: {}", e.what());
    return protocol::error_response(500, fmt::format("Failed to load messages for event log: {}", e.what()), true);
  }
  std::optional<std::string> sender;
  if (filter && filter->is_object()) {
    // "role" goes before "sender". A role that is present but not a string does not fall back to
    // sender; the log is then unfiltered.
    const json::Value* taken = filter->find_last("role");
    if (taken == nullptr) taken = filter->find_last("sender");
    if (taken != nullptr && taken->is_string()) sender = taken->as_string();
  }
  // Widened to 64 bits, so that skip + take below cannot wrap for any 32-bit offset and limit.
  const std::uint64_t skip = offset.value_or(0);
  const std::uint64_t take = limit.value_or(50);
  protocol::EventLogResultData data;
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    if (sender && m.sender != *sender) continue;
    // Here total is the index of this match. Testing total >= skip first keeps the unsigned
    // subtraction from wrapping. With 120 matches, offset 100 and limit 50, indexes 100 to 119 are
    // returned, total is 120 and has_more is false, as 150 < 120 fails.
    if (total >= skip && total - skip < take) data.events.push_back(event_log_entry(m, session_id));
    ++total;
  }
  data.total = static_cast<std::uint32_t>(total);
  data.has_more = skip + take < total;
  return protocol::WsResponse{{protocol::ResponseKind::EventLogResult, std::move(data)}};
}

}  // namespace corvanta::daemon::handlers::hooks
