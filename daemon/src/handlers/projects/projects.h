#pragma once
// The project requests: list, get, create, update, delete, open and close a
// project of the registry (~/.corvanta/project_registry.json) with its
// colour (~/.corvanta/project_colors.json, by path text), and read a
// project's own .corvanta/config.json.
//
// Locks: the registry's, then the colours' (always in that order), both held
// from the check of the files to their save. The files are the user's and a
// person may edit them while the daemon runs: every request first brings
// the daemon's copies up to date with them, and one that does not read is
// said in the answer and never written over. A change is made to copies
// and taken into the daemon's only once saved: a save that fails is logged
// and answered Error 500 with the same text, and nothing of it remains.

#include <optional>
#include <string>
#include <string_view>

#include "corvanta/protocol/envelope.h"

namespace corvanta::protocol {
struct CreateProjectData;
struct UpdateProjectData;
}  // namespace corvanta::protocol
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::projects {

// ProjectList: the projects of exactly this organisation (none: the projects
// without one), most recently opened first.
protocol::WsResponse handle_list_projects(DaemonState& state, const std::optional<std::string>& org_id);
// Project, or Error 404 "Project {} not found".
protocol::WsResponse handle_get_project(DaemonState& state, const std::string& id);
// ProjectCreated with the id of the project at that path: a new one named
// after its folder, or the registered one opened again. Its org_id becomes
// the request's (cleared when none); `color` is stored under the path text
// as sent. The project's folder becomes a content-search root.
protocol::WsResponse handle_create_project(DaemonState& state, const protocol::CreateProjectData& request);
// Ok "Project {} updated" (a new name, a colour under the stored path; the
// path never changes), or Error 404.
protocol::WsResponse handle_update_project(DaemonState& state, const protocol::UpdateProjectData& request);
// Ok "Project {} deleted", also for an unknown id; the colour and the folder
// stay, the content-search root goes.
protocol::WsResponse handle_delete_project(DaemonState& state, const std::string& id);
// Ok "Project {} opened" (last_opened now, open_count + 1), or Error 404.
protocol::WsResponse handle_open_project(DaemonState& state, const std::string& id);
// Ok "Project {} closed" for any id: nothing is open or closed in the registry.
protocol::WsResponse handle_close_project(const std::string& id);
// Tells every window that the project list changed (ProjectListChanged on
// System): `change` is "created", "updated" or "deleted". Every road that
// registers, renames or removes a project calls it once the registry is saved
// and its lock let go; the event names the project, the list is read anew.
void announce_project_change(DaemonState& state, const std::string& id, std::string_view change);
// ProjectConfig with the members of <project_path>/.corvanta/config.json;
// an empty config when the file is missing, unreadable, too large, not
// UTF-8, not JSON or not an object.
protocol::WsResponse handle_get_project_config(const std::string& project_path);

}  // namespace corvanta::daemon::handlers::projects
