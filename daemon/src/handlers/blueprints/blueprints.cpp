/*
 * Turns a clone request into a registered project in two halves. The request handler validates the
 * names and paths, makes a missing destination, records the operation in the shared table and
 * queues a task on the blocking pool; the task then clones, replaces the git history, installs
 * dependencies and registers the folder. The table and the event bus are its two outputs, and the
 * table is written first wherever both report the same step. The task holds the daemon state only
 * weakly and looks at the stop token between stages, so a shutdown ends it early. A failed clone
 * or registration ends the task as an error, while a failed installer is only logged.
 */
#include "handlers/blueprints/blueprints.h"

#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "handlers/projects/projects.h"
#include "search/content_backend.h"
#include "search/engine.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::blueprints {

namespace {

namespace fs = std::filesystem;

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::blueprints"); }

WsResponse refused(std::uint32_t code, std::string message) {
  return protocol::error_response(code, std::move(message), true);
}

// A whole number of seconds above zero from the settings, else `fallback`.
std::chrono::seconds limit_setting(DaemonState& state, const char* key, std::chrono::seconds fallback) {
  // Without a database, or when the read throws, the default applies, so a settings problem cannot
  // block a clone.
  if (!state.state_db) return fallback;
  try {
    if (auto v = state.state_db->get_setting(key)) {
      const std::string_view t = text::trim_unicode_whitespace(*v);
      long long n = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // The whole trimmed text must be one number: " 900 " gives 900 s, while "900s" leaves a
      // rest, "0" and "-5" are not above zero, and a value too large for long long sets ec. These
      // all end in the fallback.
      if (ec == std::errc{} && end == t.data() + t.size() && n > 0) return std::chrono::seconds(n);
    }
  } catch (const std::exception& e) {
    lg().warn("Failed to read setting {}: {}", key, e.what());
  }
  return fallback;
}

// Everything the task needs, copied out of the request because the task runs after the handler has
// answered. The limits are read from the settings at request time, so a later change does not
// reach a clone already queued.
struct CloneJob {
  std::string clone_id;
  std::string repo_url;
  fs::path folder;
  std::string project_name;
  std::optional<std::string> custom_prompt;
  std::chrono::seconds clone_limit;
  std::chrono::seconds install_limit;
  // The outermost folder the request made for the destination, taken away
  // again when the clone fails: a URL that does not clone leaves nothing.
  std::optional<fs::path> made_folder;
};

// What a child printed on stderr, as the user reads it.
std::string stderr_text(const process::Result& r) {
  // The trimmed text is copied into a string within the same expression, before the temporary from
  // utf8_lossy goes away.
  return std::string(text::trim_unicode_whitespace(text::utf8_lossy(r.err)));
}

// A child of the clone task: no terminal prompt and no password window
// (stdin is /dev/null), the daemon's secrets left out.
process::Command child(std::string program, std::vector<std::string> args, const fs::path& cwd,
                       std::chrono::seconds limit) {
  process::Command c(std::move(program), std::move(args));
  c.cwd = cwd;
  c.env = process::Environment::inherited();
  c.time_limit = limit;
  // the output is only read for error texts; a flood costs no memory
  c.capture_limit = 64 * 1024;
  return c;
}

// One clone from start to end, run once on a pool thread. The steps share job_ and stop_, and each
// reaches the daemon through state_ only for as long as it needs it.
class CloneTask {
 public:
  CloneTask(std::weak_ptr<DaemonState> state, std::shared_ptr<CloneOperations> table, CloneJob job, std::stop_token stop)
      : state_(std::move(state)), table_(std::move(table)), job_(std::move(job)), stop_(std::move(stop)) {}

  void run() {
    const std::string& id = job_.clone_id;
    // A false result means that a stop was asked for or the daemon state is gone; the task then
    // returns without a failure event, since this is no error of the clone.
    if (!stage("cloning", "Cloning repository...", 10)) return;
    if (auto error = clone()) {
      lg().warn("{}", *error);
      // Set only when the request itself made the destination. With a destination that was there
      // before, the task removes nothing here, so the user's other files in it stay.
      if (job_.made_folder) {
        std::error_code ec;
        fs::remove_all(*job_.made_folder, ec);
        if (ec) lg().warn("Could not remove {}: {}", job_.made_folder->string(), ec.message());
      }
      // Reported after the clean-up, so a client that retries on the failure event does not meet
      // the folder being removed.
      fail(*error);
      return;
    }
    lg().info("Blueprint clone succeeded: {} -> {}", job_.repo_url, job_.folder.string());

    if (!stage("setup", "Setting up project...", 40)) return;
    // the new project keeps none of the template's history
    std::error_code ec;
    fs::remove_all(job_.folder / ".git", ec);
    // A failed git init does not end the task: the exception is logged, the result is dropped, and
    // the project is still registered.
    try {
      git_runner::RunOptions options;
      options.time_limit = job_.clone_limit;
      options.capture_limit = 64 * 1024;
      options.stop = stop_;
      (void)git_runner::init_repository(job_.folder, {}, options);
    } catch (const process::Error& e) {
      lg().warn("Failed to run git init: {}", e.what());
    }

    if (!stage("installing", "Installing dependencies...", 50)) return;
    install();

    if (job_.custom_prompt) {
      if (!stage("customizing", "Customizing with AI...", 75)) return;
      lg().info("AI customization requested for blueprint {}", id);
    }

    // Uses progress and not stage, so only the event says "finishing". The table keeps the stage
    // before it until set_done or set_failed writes the end.
    if (!progress("finishing", "Finalizing project...", 90)) return;
    const std::string path_text = text::utf8_lossy(job_.folder.string());
    std::string project_id;
    if (auto error = register_project(path_text, project_id)) {
      const std::string text = fmt::format("Failed to register blueprint project: {}", *error);
      lg().warn("{}", text);
      fail(text);
      return;
    }
    // Written before the event, so a client that asks for the status on BlueprintCloneComplete
    // already reads "done".
    table_->set_done(id, path_text, project_id);
    publish(protocol::EventKind::BlueprintCloneComplete,
            protocol::BlueprintCloneCompleteData{id, path_text, project_id});
    lg().info("Blueprint clone complete: {}", id);
  }

 private:
  // Takes a strong reference just for the one event. False means that the state is gone; a state
  // without an event bus drops the event and still counts as true, so the task goes on.
  template <class Data>
  bool publish(protocol::EventKind kind, Data data) {
    const std::shared_ptr<DaemonState> state = state_.lock();
    if (!state) return false;
    if (state->event_bus) state->event_bus->publish(protocol::WsEvent{{kind, std::move(data)}});
    return true;
  }

  // The event of a stage; false once the daemon is going away.
  bool progress(const char* stage, const char* message, std::uint8_t pct) {
    // Checked here as well because run also calls this directly, without going through stage.
    if (stop_.stop_requested()) return false;
    return publish(protocol::EventKind::BlueprintCloneProgress,
                   protocol::BlueprintCloneProgressData{job_.clone_id, stage, message, pct});
  }

  // The table first, then the event, so that a client that reads the table
  // after an event finds that stage or a later one.
  bool stage(const char* stage, const char* message, std::uint8_t pct) {
    // Checked before the table is touched, so a stage that will not run is not recorded as begun.
    if (stop_.stop_requested()) return false;
    table_->set_stage(job_.clone_id, stage, message);
    return progress(stage, message, pct);
  }

  // Does not look at the stop token: a clone cut off by a shutdown is still recorded as failed,
  // and its event goes out if the state is still there.
  void fail(const std::string& error) {
    table_->set_failed(job_.clone_id, error);
    publish(protocol::EventKind::BlueprintCloneFailed, protocol::BlueprintCloneFailedData{job_.clone_id, error});
  }

  // The error text of a clone that did not succeed.
  std::optional<std::string> clone() {
    // The same stop token and time limit bound the git child, so a hanging remote cannot hold the
    // pool thread past clone_limit.
    git_runner::RunOptions options;
    options.time_limit = job_.clone_limit;
    options.capture_limit = 64 * 1024;
    options.stop = stop_;
    process::Result r;
    try {
      // A depth of 1 fetches only the newest commit; the older ones would be thrown away with .git
      // right after.
      r = git_runner::clone(job_.repo_url, job_.folder, {"--depth", "1"}, options);
    } catch (const process::Error& e) {
      return fmt::format("Failed to run git clone: {}", e.what());
    }
    // The order picks the clearest text. A child that was stopped or ran out of time also has no
    // successful status, so testing the status first would report its stderr in place of the real
    // cause.
    if (stop_.stop_requested()) return "git clone failed: cancelled";
    if (r.timed_out) return fmt::format("git clone failed: timed out after {} s", job_.clone_limit.count());
    if (!r.status.success()) return fmt::format("git clone failed: {}", stderr_text(r));
    return std::nullopt;
  }

  // Installing is the template's own business: whatever happens, the task
  // goes on.
  void install() {
    // A folder without a known marker file has nothing to install and goes straight on to
    // registration.
    const auto command = installer_for(job_.folder);
    if (!command) return;
    // The first element is the program, the rest its arguments: {"go", "mod", "download"} runs go
    // with mod and download. The command is never empty, as each entry of the marker table names a
    // program.
    auto installer = child(command->front(), {command->begin() + 1, command->end()}, job_.folder, job_.install_limit);
    process::Result r;
    try {
      // A stop during the install ends in one of the branches below; it is the stop check of the
      // next stage that then ends the task.
      r = process::run(installer, stop_);
    } catch (const process::Error& e) {
      lg().warn("Failed to run package install: {}", e.what());
      return;
    }
    if (r.timed_out) {
      lg().warn("Package install had warnings/errors: timed out after {} s", job_.install_limit.count());
    } else if (!r.status.success()) {
      lg().warn("Package install had warnings/errors: {}", stderr_text(r));
    } else {
      lg().info("Package install succeeded for {}", job_.project_name);
    }
  }

  // Registers the folder and saves the registry under its write lock; the
  // error text when either fails.
  std::optional<std::string> register_project(const std::string& path_text, std::string& project_id) {
    // The strong reference is held to the end of the method, so the registry, the search engine
    // and the announcement all work on a living state.
    const std::shared_ptr<DaemonState> state = state_.lock();
    if (!state) return "the daemon is shutting down";
    if (!state->project_registry) return "no project registry";
    if (auto refused = project_registry::refused_project_folder(path_text)) return refused;
    try {
      auto registry = state->project_registry->write();
      if (auto bad = project_registry::sync_project_registry(*registry)) return bad;
      // The changes go into a copy, and the shared registry takes it over only after the save. If
      // saving throws, other readers still see the registry that matches the last successful save.
      project_registry::ProjectRegistry next = *registry;
      const project_registry::ProjectMetadata& project = project_registry::register_project(next, path_text);
      // The reference points into `next`, which is moved from below, so id and path are copied out
      // while it is still valid.
      project_id = project.id;
      const std::string project_path = project.path;
      project_registry::save_project_registry(next);
      *registry = std::move(next);
      // the content search looks through the new folder, as for every project
      if (state->search_engine && state->search_engine->content())
        state->search_engine->content()->set_root(project_id, project_path);
    } catch (const project_registry::Error& e) {
      return e.full();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    // The write lock was released with the end of the try block, so whoever handles the
    // announcement can take the registry lock.
    projects::announce_project_change(*state, project_id, "created");
    return std::nullopt;
  }

  // Weak, so that a clone lasting minutes does not keep the daemon state alive during shutdown.
  std::weak_ptr<DaemonState> state_;
  // Owned jointly with the daemon state, so fail can still write to the table when state_ no
  // longer locks.
  std::shared_ptr<CloneOperations> table_;
  CloneJob job_;
  std::stop_token stop_;
};

}  // namespace

// The id is copied out first because the operation, which contains it, is moved in the call that
// needs the key.
void CloneOperations::put(CloneOperation operation) {
  std::unique_lock lock(mutex_);
  std::string id = operation.clone_id;
  operations_.insert_or_assign(std::move(id), std::move(operation));
}

void CloneOperations::set_stage(const std::string& clone_id, std::string stage, std::string message) {
  std::unique_lock lock(mutex_);
  if (auto it = operations_.find(clone_id); it != operations_.end()) {
    it->second.stage = std::move(stage);
    it->second.message = std::move(message);
  }
}

// The text goes into `message` too, since the status answer carries only id, stage and message;
// without it the client would see "error" with the text of an earlier stage.
void CloneOperations::set_failed(const std::string& clone_id, const std::string& error) {
  std::unique_lock lock(mutex_);
  if (auto it = operations_.find(clone_id); it != operations_.end()) {
    it->second.stage = "error";
    it->second.message = error;
    it->second.error = error;
  }
}

void CloneOperations::set_done(const std::string& clone_id, std::string project_path, std::string project_id) {
  std::unique_lock lock(mutex_);
  if (auto it = operations_.find(clone_id); it != operations_.end()) {
    it->second.stage = "done";
    it->second.message = "Project created successfully!";
    it->second.project_path = std::move(project_path);
    it->second.project_id = std::move(project_id);
  }
}

// A shared lock lets several status requests read at once. The copy stays valid after the lock is
// gone, whatever the task writes next.
std::optional<CloneOperation> CloneOperations::find(const std::string& clone_id) const {
  std::shared_lock lock(mutex_);
  if (auto it = operations_.find(clone_id); it != operations_.end()) return it->second;
  return std::nullopt;
}

// The array order is the priority. Lock files stand before package.json, so a folder with
// yarn.lock and package.json gets yarn, not npm. Only one installer is chosen: package.json beside
// go.mod means npm alone.
std::optional<std::vector<std::string>> installer_for(const fs::path& project) {
  static const std::array<std::pair<const char*, std::vector<std::string>>, 9> kMarkers = {{
      {"bun.lockb", {"bun", "install", "--ignore-scripts"}},
      {"bun.lock", {"bun", "install", "--ignore-scripts"}},
      {"pnpm-lock.yaml", {"pnpm", "install", "--ignore-scripts"}},
      {"yarn.lock", {"yarn", "install", "--ignore-scripts"}},
      {"package-lock.json", {"npm", "install", "--ignore-scripts"}},
      {"package.json", {"npm", "install", "--ignore-scripts"}},
      {"Cargo.toml", {"cargo", "fetch"}},
      {"requirements.txt", {"pip", "install", "--only-binary=:all:", "-r", "requirements.txt"}},
      {"go.mod", {"go", "mod", "download"}},
  }};
  for (const auto& [marker, command] : kMarkers) {
    std::error_code ec;
    // The link itself is tested, so a marker that is a broken symlink counts as present. An error
    // while looking leaves the status unknown, which counts as absent, and the next marker is
    // tried.
    if (fs::exists(fs::symlink_status(project / marker, ec))) return command;
  }
  return std::nullopt;
}

// The length 2 is given because the search set contains a NUL, at which a plain literal would end.
// "my-app" and ".config" pass; "a/b", ".." and "" do not.
bool is_single_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Answers once the task is queued; what happens later is seen only through events and the table.
// The project name doubles as the clone id, so it is also what the client passes to ask for the
// status.
WsResponse handle_clone_blueprint(DaemonState& state, const protocol::CloneBlueprintData& data) {
  const fs::path destination = data.destination;
  // the name is checked before anything is made for it
  if (data.project_name.empty()) return refused(400, "Project name cannot be empty");
  // joined as it comes, "../x" or "/x" would put the project outside the destination
  if (!is_single_folder_name(data.project_name)) return refused(400, "Project name must be a single folder name");
  std::error_code ec;
  std::optional<fs::path> made_folder;
  if (!fs::exists(fs::status(destination, ec))) {
    // the outermost missing folder, which the request makes
    fs::path top = destination.lexically_normal();
    // Climbs while the parent is missing. For /srv/a/b/c with only /srv present, top goes from
    // /srv/a/b/c to /srv/a/b to /srv/a and stops there, so removing it undoes the whole chain. The
    // comparison with top ends the climb at the root, which is its own parent.
    while (top.has_parent_path() && top.parent_path() != top && !fs::exists(fs::symlink_status(top.parent_path(), ec)))
      top = top.parent_path();
    std::error_code made;
    fs::create_directories(destination, made);
    if (!made) made_folder = top;
    if (made)
      return refused(400, fmt::format("Destination directory does not exist and cannot be created: {}", made.message()));
  }
  if (!fs::is_directory(destination, ec)) return refused(400, "Destination path is not a directory");
  const fs::path folder = destination / data.project_name;
  // Looks at the link itself, so a broken symlink of that name is refused as well.
  if (fs::exists(fs::symlink_status(folder, ec)))
    return refused(409, fmt::format("Directory already exists: {}", folder.string()));
  if (!state.clone_operations) return refused(500, "Blueprint cloning is not set up in this daemon");

  // Must come before the submit: the task's table updates are ignored for an unknown id, so a task
  // that started first would lose its stages.
  state.clone_operations->put(CloneOperation{data.project_name, data.repo_url, data.destination, data.project_name,
                                             "cloning", "Cloning repository...", data.custom_prompt, std::nullopt,
                                             std::nullopt, std::nullopt});
  CloneJob job{data.project_name,
               data.repo_url,
               folder,
               data.project_name,
               data.custom_prompt,
               limit_setting(state, kCloneTimeLimitKey, kDefaultCloneTimeLimit),
               limit_setting(state, kInstallTimeLimitKey, kDefaultInstallTimeLimit),
               made_folder};
  // Without a shutdown token an empty stop token is used, which never reports a stop.
  std::stop_token stop = state.shutdown_token ? state.shutdown_token->stop_token() : std::stop_token{};
  auto task =
      std::make_shared<CloneTask>(state.weak_from_this(), state.clone_operations, std::move(job), std::move(stop));
  try {
    runtime::blocking_pool().submit([task] { task->run(); });
  } catch (const std::exception& e) {
    const std::string error = fmt::format("Failed to start the clone task: {}", e.what());
    // The task will not run, so the handler undoes the folder itself and marks the entry failed;
    // otherwise the entry would stay at "cloning".
    if (made_folder) fs::remove_all(*made_folder, ec);
    state.clone_operations->set_failed(data.project_name, error);
    return refused(500, error);
  }
  return WsResponse{{protocol::ResponseKind::BlueprintCloneStarted, protocol::CloneIdData{data.project_name}}};
}

// A missing table and an unknown id give the same 404.
WsResponse handle_get_blueprint_status(DaemonState& state, const protocol::CloneIdData& data) {
  std::optional<CloneOperation> op;
  if (state.clone_operations) op = state.clone_operations->find(data.clone_id);
  if (!op)
    return protocol::error_response(404, fmt::format("No clone operation found for id: {}", data.clone_id), true);
  return WsResponse{
      {protocol::ResponseKind::BlueprintStatus, protocol::BlueprintStatusData{op->clone_id, op->stage, op->message}}};
}

}  // namespace corvanta::daemon::handlers::blueprints
