#include "handlers/projects/projects.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "corvanta/agent/autopilot_git/autopilot_git.h"
#include "corvanta/files/files.h"
#include "corvanta/files/user_file.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/project_registry/project_colors.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "search/content_backend.h"
#include "search/engine.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::projects {
namespace fs = std::filesystem;
namespace pr = project_registry;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::projects"); }

runtime::RwLock<pr::ProjectRegistry>& registry_of(DaemonState& state) {
  if (!state.project_registry) throw std::runtime_error("the project registry is not loaded");
  return *state.project_registry;
}
runtime::RwLock<pr::ProjectColorsStore>& colors_of(DaemonState& state) {
  if (!state.project_colors) throw std::runtime_error("the project colours are not loaded");
  return *state.project_colors;
}

pr::Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string error_text(const std::exception& e) {
  if (const auto* error = dynamic_cast<const pr::Error*>(&e)) return error->full();
  return e.what();
}

// The failure's Error 500 with the words of the save.
WsResponse failed_save(const char* what, const std::exception& e) {
  std::string message = fmt::format("Failed to save {}: {}", what, error_text(e));
  lg().warn("{}", message);
  return protocol::error_response(500, message, true);
}

// The daemon's copies of the registry and the colours brought up to date
// with their files (a person may edit them while the daemon runs); the
// answer to give when one does not read. A registry or colours file that
// was moved aside at start is said by the lists (`listing`), not by the
// changes, which write a new file beside the copy.
std::optional<WsResponse> sync_files(pr::ProjectRegistry& registry, pr::ProjectColorsStore& colors, bool listing) {
  if (auto bad = pr::sync_project_registry(registry)) return protocol::error_response(500, *bad, true);
  if (auto bad = pr::sync_project_colors(colors)) return protocol::error_response(500, *bad, true);
  if (listing) {
    for (const auto* keeper : {&pr::registry_file(), &pr::colors_file()})
      if (keeper->note()) return protocol::error_response(500, *keeper->note(), true);
  }
  return std::nullopt;
}

// Saves a changed registry (and colours, when they changed) and only then
// takes them into the daemon's copies: a change answered as failed is
// neither kept in memory nor written by a later one. The colours go first:
// when the registry's save fails after them, their file is put back.
std::optional<WsResponse> save_changes(pr::ProjectRegistry& registry, pr::ProjectRegistry next,
                                       pr::ProjectColorsStore& colors,
                                       std::optional<pr::ProjectColorsStore> next_colors) {
  if (next_colors) {
    try {
      pr::save_project_colors(next_colors->colors);
    } catch (const std::exception& e) {
      return failed_save("project colors", e);
    }
  }
  try {
    pr::save_project_registry(next);
  } catch (const std::exception& e) {
    if (next_colors) {
      try {
        pr::save_project_colors(colors.colors);
      } catch (const std::exception& again) {
        lg().error("Could not put the project colours back after a failed save: {}", error_text(again));
      }
    }
    return failed_save("project registry", e);
  }
  registry = std::move(next);
  if (next_colors) colors = std::move(*next_colors);
  return std::nullopt;
}

protocol::ProjectInfo info_of(const pr::ProjectMetadata& p, const pr::ProjectColorsStore& colors) {
  protocol::ProjectInfo info;
  info.id = p.id;
  info.name = p.name;
  info.path = p.path;
  if (auto c = colors.colors.find(p.path); c != colors.colors.end()) {
    info.color_name = c->second.color_name;
    info.color_hex = c->second.color_hex;
  }
  info.created_at = p.created_at;
  info.updated_at = p.last_opened;
  info.org_id = p.org_id;
  return info;
}

WsResponse not_found(const std::string& id) {
  return protocol::error_response(404, fmt::format("Project {} not found", id), true);
}

// The content search looks through the registered projects' folders.
void set_search_root(DaemonState& state, const std::string& id, const std::string& path) {
  if (state.search_engine && state.search_engine->content()) state.search_engine->content()->set_root(id, path);
}
void remove_search_root(DaemonState& state, const std::string& id) {
  if (state.search_engine && state.search_engine->content()) state.search_engine->content()->remove_root(id);
}

}  // namespace

void announce_project_change(DaemonState& state, const std::string& id, std::string_view change) {
  if (!state.event_bus) return;
  state.event_bus->publish(protocol::WsEvent{
      {protocol::EventKind::ProjectListChanged, protocol::ProjectListChangedData{id, std::string(change)}}});
}

// Answers from the registry and the colours as their files hold them: under
// the read locks when neither file moved since its copy was taken (the
// usual case: two stats), else under the write locks once the copies are
// brought up to date.
template <class Answer>
WsResponse from_current_files(DaemonState& state, Answer answer) {
  auto& registry_lock = registry_of(state);
  auto& colors_lock = colors_of(state);
  {
    const auto registry = registry_lock.read();
    const auto colors = colors_lock.read();
    bool current = true;
    for (const auto* keeper : {&pr::registry_file(), &pr::colors_file()})
      current = current && !keeper->changed() && !keeper->note();
    if (current) return answer(*registry, *colors);
  }
  auto registry = registry_lock.write();
  auto colors = colors_lock.write();
  if (auto refused = sync_files(*registry, *colors, true)) return *refused;
  return answer(std::as_const(*registry), std::as_const(*colors));
}

WsResponse handle_list_projects(DaemonState& state, const std::optional<std::string>& org_id) {
  return from_current_files(state, [&](const pr::ProjectRegistry& registry, const pr::ProjectColorsStore& colors) {
    std::vector<const pr::ProjectMetadata*> kept;
    for (const auto& [id, p] : registry.projects) {
      if (p.org_id == org_id) kept.push_back(&p);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto* a, const auto* b) { return a->last_opened > b->last_opened; });
    protocol::ProjectListData data;
    data.projects.reserve(kept.size());
    for (const auto* p : kept) data.projects.push_back(info_of(*p, colors));
    return WsResponse{{ResponseKind::ProjectList, std::move(data)}};
  });
}

WsResponse handle_get_project(DaemonState& state, const std::string& id) {
  return from_current_files(state, [&](const pr::ProjectRegistry& registry, const pr::ProjectColorsStore& colors) {
    const auto it = registry.projects.find(id);
    if (it == registry.projects.end()) return not_found(id);
    return WsResponse{{ResponseKind::Project, protocol::ProjectData{info_of(it->second, colors)}}};
  });
}

WsResponse handle_create_project(DaemonState& state, const protocol::CreateProjectData& request) {
  // a project's files are readable with the projects scope: the daemon's
  // own secrets must never lie inside one
  if (auto refused = pr::refused_project_folder(request.path))
    return protocol::error_response(400, fmt::format("Failed to create project: {}", *refused), true);
  std::string id;
  std::string path;
  {
    auto registry = registry_of(state).write();
    auto colors = colors_of(state).write();
    if (auto refused = sync_files(*registry, *colors, false)) return *refused;
    pr::ProjectRegistry next = *registry;
    pr::ProjectMetadata* project = nullptr;
    try {
      project = &pr::register_project(next, request.path);
    } catch (const std::exception& e) {
      return protocol::error_response(500, fmt::format("Failed to create project: {}", error_text(e)), true);
    }
    project->org_id = request.org_id;
    id = project->id;
    path = project->path;
    std::optional<pr::ProjectColorsStore> next_colors;
    if (request.color) {
      next_colors = *colors;
      next_colors->colors.insert_or_assign(request.path, pr::ProjectColor{"Custom", *request.color});
    }
    if (auto failed = save_changes(*registry, std::move(next), *colors, std::move(next_colors))) return *failed;
    set_search_root(state, id, path);
  }
  // the daemon's folder inside the project (checkpoints, settings) stays out
  // of the user's repository from the start, not from its first checkpoint:
  // a line appended to .git/info/exclude, the user's own lines kept. Run
  // after the registry's lock is let go: it asks git
  if (!agent::autopilot_git::exclude_from_repository(path, ".corvanta"))
    lg().debug("{} is not the top of a repository of its own: nothing excluded", path);
  lg().info("Created project {} at {}", id, request.path);
  announce_project_change(state, id, "created");
  return WsResponse{{ResponseKind::ProjectCreated, protocol::ProjectRefData{id}}};
}

WsResponse handle_update_project(DaemonState& state, const protocol::UpdateProjectData& request) {
  {
    auto registry = registry_of(state).write();
    auto colors = colors_of(state).write();
    if (auto refused = sync_files(*registry, *colors, false)) return *refused;
    pr::ProjectRegistry next = *registry;
    const auto it = next.projects.find(request.id);
    if (it == next.projects.end()) return not_found(request.id);
    if (request.name) it->second.name = *request.name;
    std::optional<pr::ProjectColorsStore> next_colors;
    if (request.color) {
      next_colors = *colors;
      next_colors->colors.insert_or_assign(it->second.path, pr::ProjectColor{"Custom", *request.color});
    }
    if (auto failed = save_changes(*registry, std::move(next), *colors, std::move(next_colors))) return *failed;
  }
  if (request.name || request.color) announce_project_change(state, request.id, "updated");
  return protocol::ok_response(fmt::format("Project {} updated", request.id));
}

WsResponse handle_delete_project(DaemonState& state, const std::string& id) {
  bool removed = false;
  {
    auto registry = registry_of(state).write();
    auto colors = colors_of(state).write();
    if (auto refused = sync_files(*registry, *colors, false)) return *refused;
    pr::ProjectRegistry next = *registry;
    removed = next.projects.erase(id) > 0;
    if (auto failed = save_changes(*registry, std::move(next), *colors, std::nullopt)) return *failed;
    remove_search_root(state, id);
  }
  if (removed) announce_project_change(state, id, "deleted");
  return protocol::ok_response(fmt::format("Project {} deleted", id));
}

WsResponse handle_open_project(DaemonState& state, const std::string& id) {
  auto registry = registry_of(state).write();
  auto colors = colors_of(state).write();
  if (auto refused = sync_files(*registry, *colors, false)) return *refused;
  pr::ProjectRegistry next = *registry;
  const auto it = next.projects.find(id);
  if (it == next.projects.end()) return not_found(id);
  it->second.last_opened = now();
  it->second.open_count += 1;
  if (auto failed = save_changes(*registry, std::move(next), *colors, std::nullopt)) return *failed;
  return protocol::ok_response(fmt::format("Project {} opened", id));
}

WsResponse handle_close_project(const std::string& id) {
  std::string message = fmt::format("Project {} closed", id);
  lg().info("{}", message);
  return protocol::ok_response(std::move(message));
}

WsResponse handle_get_project_config(const std::string& project_path) {
  protocol::ConfigData data;
  try {
    const std::string text = files::read_regular(fs::path(project_path) / ".corvanta" / "config.json");
    if (text::is_valid_utf8(text)) {
      if (auto value = json::parse(text); value.ok() && value->is_object()) {
        for (auto& member : value->as_object()) data.config.insert_or_assign(member.name, std::move(member.value));
      }
    }
  } catch (const std::system_error&) {
    // a missing, unreadable or oversized file is a project without settings
  }
  return WsResponse{{ResponseKind::ProjectConfig, std::move(data)}};
}

}  // namespace corvanta::daemon::handlers::projects
