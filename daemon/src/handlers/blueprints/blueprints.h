#pragma once
// New projects from blueprints: a template git repository cloned into a new
// folder, cut loose from the template's history, given its dependencies by
// the installer its marker file names, registered and saved in the project
// registry. CloneBlueprint checks the request, records the operation and
// answers at once; the clone task runs on the blocking pool and reports each
// stage as a System event and in the clone-operation table, which
// GetBlueprintStatus reads. Every child runs in its own process group,
// killed when its time limit passes or the daemon shuts down.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/protocol/envelope.h"

namespace corvanta::protocol {
struct CloneBlueprintData;
struct CloneIdData;
}  // namespace corvanta::protocol
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::handlers::blueprints {

using protocol::WsResponse;

// One clone operation, under the project name it was asked for.
struct CloneOperation {
  std::string clone_id;
  std::string repo_url;
  std::string destination;
  std::string project_name;
  std::string stage;    // cloning, setup, installing, customizing, done or error
  std::string message;  // the stage's text, or the error
  std::optional<std::string> custom_prompt;
  std::optional<std::string> error;
  std::optional<std::string> project_path;
  std::optional<std::string> project_id;
};

// The daemon's clone operations by id, in memory only (start-up makes it
// empty; nothing is removed before the daemon ends). The lock is held for
// one short step at a time, never while a child runs or an event is sent.
class CloneOperations {
 public:
  // Records the operation under its id, replacing an earlier one.
  void put(CloneOperation operation);
  // Set the stage and its message, or the failure (stage "error"), or the
  // end (stage "done" with the project); nothing when the id is unknown.
  void set_stage(const std::string& clone_id, std::string stage, std::string message);
  void set_failed(const std::string& clone_id, const std::string& error);
  void set_done(const std::string& clone_id, std::string project_path, std::string project_id);
  // A copy of the operation whose id equals `clone_id` byte for byte.
  std::optional<CloneOperation> find(const std::string& clone_id) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, CloneOperation> operations_;
};

// The settings keys of the time limits (whole seconds) of git clone and of
// the dependency installer, and their defaults.
inline constexpr const char* kCloneTimeLimitKey = "blueprint_clone_time_limit_secs";
inline constexpr const char* kInstallTimeLimitKey = "blueprint_install_time_limit_secs";
inline constexpr std::chrono::seconds kDefaultCloneTimeLimit{600};
inline constexpr std::chrono::seconds kDefaultInstallTimeLimit{1800};

WsResponse handle_clone_blueprint(DaemonState& state, const protocol::CloneBlueprintData& data);
WsResponse handle_get_blueprint_status(DaemonState& state, const protocol::CloneIdData& data);

// The dependency installer of a project folder, program first, chosen by
// the first marker file found directly in it (bun.lockb, bun.lock,
// pnpm-lock.yaml, yarn.lock, package-lock.json, package.json, Cargo.toml,
// requirements.txt, go.mod); none when there is no marker. It fetches the
// dependencies and runs none of the template's code: the package managers'
// install scripts are off (--ignore-scripts), Cargo fetches instead of
// building (no build scripts), pip takes wheels only (no setup.py). The
// user runs the project's own scripts when they choose to.
std::optional<std::vector<std::string>> installer_for(const std::filesystem::path& project);

// Whether `name` is one plain folder name: not empty, not "." or "..", no
// "/" and no NUL, so that joining it to the destination stays inside it.
bool is_single_folder_name(std::string_view name);

}  // namespace corvanta::daemon::handlers::blueprints
