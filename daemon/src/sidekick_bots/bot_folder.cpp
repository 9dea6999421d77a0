/*
 * Turns ids into places on disk: the project id is looked up in the shared registry, and the path
 * found there is paired with a bot id that passed a text check. Nothing here asks the disk, so a
 * result does not tell that the folder exists.
 */
#include "sidekick_bots/bot_folder.h"

#include <fmt/format.h>

#include "corvanta/runtime/rw_lock.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sidekick_bots {

std::optional<project_registry::ProjectMetadata> lookup_project(DaemonState& state, std::string_view project_id) {
  if (!state.project_registry) return std::nullopt;
  const auto registry = state.project_registry->read();
  const auto it = registry->projects.find(std::string(project_id));
  if (it == registry->projects.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> lookup_project_path(DaemonState& state, std::string_view project_id) {
  auto project = lookup_project(state, project_id);
  if (!project) return std::nullopt;
  return std::move(project->path);
}

std::optional<BotFolder> bot_folder(const std::filesystem::path& project_path, std::string_view bot_id) {
  // The length 3 keeps the NUL in the set; without it the literal would end there and such an id
  // would pass. "a/b" gives none, "b1" gives ".corvanta/bots/b1".
  if (bot_id.empty() || bot_id == "." || bot_id == ".." ||
      bot_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return BotFolder{project_path, fmt::format("{}/{}", kBotsFolder, bot_id)};
}

std::optional<BotFolder> bot_folder(DaemonState& state, std::string_view project_id, std::string_view bot_id) {
  const auto project = lookup_project_path(state, project_id);
  if (!project) return std::nullopt;
  return bot_folder(*project, bot_id);
}

}  // namespace corvanta::daemon::sidekick_bots
