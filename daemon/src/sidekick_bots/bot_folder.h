#pragma once
// Where a bot lives in its project: the registered project's path, and the
// bot's own folder <project>/.corvanta/bots/<bot id> with its config.json.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/project_registry/project_registry.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::sidekick_bots {

// A copy of the registered project; none for an unregistered id. Holds the
// registry's read lock only for the lookup and the copy.
std::optional<project_registry::ProjectMetadata> lookup_project(DaemonState& state, std::string_view project_id);

// The registered path of the project, exactly as the registry holds it;
// none for an unregistered id.
std::optional<std::string> lookup_project_path(DaemonState& state, std::string_view project_id);

// A bot's folder: the project, and the folder's path below it
// (".corvanta/bots/<bot id>"), which is opened beneath the project with no
// link on the way (agent::own_folder): a cloned repository may ship any of
// these folders as a link to a place elsewhere.
struct BotFolder {
  std::filesystem::path project;
  std::string rel;
};

// The bots folder below a project.
inline constexpr std::string_view kBotsFolder = ".corvanta/bots";

// The bot's folder in the project at `project_path`; none for an id that is
// no plain folder name ("", ".", "..", a separator or a NUL in it), so that
// no id can reach beside the bots folder.
std::optional<BotFolder> bot_folder(const std::filesystem::path& project_path, std::string_view bot_id);

// The bot's folder in its registered project; none as above or when the
// project is not registered.
std::optional<BotFolder> bot_folder(DaemonState& state, std::string_view project_id, std::string_view bot_id);

}  // namespace corvanta::daemon::sidekick_bots
