#pragma once
// A project's tool-use hooks (the files of .corvanta/hooks/pre-tool-use and
// post-tool-use, switched off by name in .corvanta/hooks/.disabled) and a
// chat session's event log. Listing and switching are bookkeeping for
// clients: nothing in the system runs a hook file. The folders are opened
// beneath the project with no link on the way: through a link nothing is
// listed, and a toggle is refused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/toolbox.h"

namespace corvanta::project_registry {
struct ProjectRegistry;
}
namespace corvanta::files {
class ProjectRoot;
}
namespace corvanta::runtime {
template <class T>
class RwLock;
}
namespace corvanta::database {
class StateDatabase;
struct ChatMessageRow;
}  // namespace corvanta::database

namespace corvanta::daemon::handlers::hooks {

protocol::WsResponse handle_list_hooks(const std::string& project_path);
// HookToggled; Error 400 "Invalid hook name: {}" for an empty name or one
// with a line break (neither could be read back), Error 500 "Failed to persist hook
// toggle: {}" when the list cannot be read as text or written.
protocol::WsResponse handle_toggle_hook(const std::string& project_path, const std::string& name, bool enabled);
// ToggleHook as a client sends it: the same, for the folder of a registered
// project only (its path, compared as the registry compares paths, or the
// same folder once links are resolved); any other folder is answered with
// Error 404 "Project not found: {}. Please re-open the project." and nothing
// is written.
protocol::WsResponse handle_toggle_hook(const runtime::RwLock<project_registry::ProjectRegistry>* registry,
                                        const std::string& project_path, const std::string& name, bool enabled);

// Appends the hooks of the type folder `hook_type` beneath the opened hooks
// folder, sorted by file name: regular files, or links to one inside it.
void collect_hook_scripts(const files::ProjectRoot& hooks, std::string_view hook_type,
                          const std::set<std::string>& disabled, std::vector<protocol::ToolUseHookInfo>& out);

// EventLogResult: the session's messages (filtered by sender, paged), or
// Error 500 "Failed to load messages for event log: {}".
protocol::WsResponse handle_get_event_log(database::StateDatabase& db, const std::string& session_id,
                                          const std::optional<json::Value>& filter, std::optional<std::uint32_t> offset,
                                          std::optional<std::uint32_t> limit);
// {"content","id","role","session_id","timestamp"}, keys in that order.
json::Value event_log_entry(const database::ChatMessageRow& message, const std::string& session_id);

}  // namespace corvanta::daemon::handlers::hooks
