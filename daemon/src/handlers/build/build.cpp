/*
 * Starts, stops and reports builds of project folders. A start request records the build in the
 * registry, spawns a coroutine on the daemon's turn context and answers with the build id at once.
 * The coroutine runs the command, publishes its output line by line, and stores the result in the
 * registry before it announces completion. The registry, guarded by one mutex, is where the
 * requests and the coroutine meet: stop reaches the running command through the cancellation token
 * kept there, and status reads a copy of the entry. Finished builds are kept up to a limit, the
 * oldest going first.
 */
#include "handlers/build/build.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "build_runner/build_runner.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/log/log.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/lines.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::build {

namespace asio = boost::asio;
using protocol::EventKind;
using protocol::ResponseKind;
using protocol::WsEvent;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::build"); }

WsResponse unavailable() { return protocol::error_response(503, "Builds are not available", true); }

constexpr auto kBuildTimeLimit = std::chrono::seconds(120);

// Without an event bus the event is dropped and the build runs on; its result can still be read
// from the registry.
void publish(DaemonState& state, WsEvent event) {
  if (state.event_bus) state.event_bus->publish(std::move(event));
}

// A registered project's folder; else the id itself names the folder.
std::string folder_of(DaemonState& state, const std::string& project_id) {
  // The read lock lasts for the search and ends before the build starts. An id that matches no
  // project, such as "/home/me/app", is returned unchanged and used as the path.
  if (state.project_registry) {
    const auto registry = state.project_registry->read();
    for (const auto& [id, project] : registry->projects)
      if (id == project_id) return text::utf8_lossy(project.path);
  }
  return project_id;
}

// The parameters are taken by value because the coroutine outlives the handler that starts it. The
// shared state keeps the daemon state alive until the build has reported its end.
asio::awaitable<void> run_build_task(std::shared_ptr<DaemonState> state, std::string build_id, std::string project_id,
                                     std::string folder, std::optional<std::string> command,
                                     std::shared_ptr<runtime::CancellationToken> cancel) {
  publish(*state, WsEvent{{EventKind::BuildStarted, protocol::BuildStartedData{build_id, project_id}}});
  publish(*state,
          WsEvent{{EventKind::BuildPhaseChanged,
                   protocol::BuildPhaseChangedData{build_id, std::string(phase_word(command.value_or("build")))}}});

  build_runner::BuildRunner runner;
  runner.project_path = folder;
  runner.timeout = kBuildTimeLimit;
  // The steady clock does not jump when the system time is set, so the duration stays right;
  // started_at uses the system clock because it is a date.
  const auto start = std::chrono::steady_clock::now();
  // Called for the output as it arrives. It holds its own copies of the state and the id, and
  // copies each line, since a string_view does not own its text.
  auto on_line = [state, build_id](std::string_view line, bool is_stderr) {
    publish(*state,
            WsEvent{{EventKind::BuildOutput, protocol::BuildOutputData{build_id, std::string(line), is_stderr}}});
  };
  build_runner::BuildOutcome outcome;
  // An exception becomes an outcome without a result, so it takes the same path as a build that
  // could not run. Left to escape, it would be swallowed by the detached spawn and the entry would
  // stay "running".
  try {
    // made before it is awaited: g++ 12 destroys a temporary of a co_await
    // expression twice
    auto run = build_runner::run_build(runner, std::move(command), on_line, cancel.get());
    outcome = co_await std::move(run);
  } catch (const std::exception& e) {
    outcome.error = fmt::format("Build process error: {}", e.what());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double duration_secs = std::max(0.0, std::chrono::duration<double>(elapsed).count());

  // No result means that there is no output to split, so the error text is stored as the only
  // output line. This path sends BuildCompleted without the "done" phase before it.
  if (!outcome.result) {
    lg().warn("Build error: {}", outcome.error);
    state->build_registry->finish(build_id, false, {outcome.error}, duration_secs);
    publish(*state, WsEvent{{EventKind::BuildCompleted, protocol::BuildCompletedData{build_id, false, duration_secs}}});
    co_return;
  }
  std::vector<std::string> lines;
  for (std::string_view l : text::split_lines(outcome.result->output)) lines.emplace_back(l);
  const bool success = outcome.result->success;
  // Stored before the events go out, so a client that asks for the status on BuildCompleted finds
  // the final entry.
  state->build_registry->finish(build_id, success, lines, duration_secs);
  publish(*state, WsEvent{{EventKind::BuildPhaseChanged, protocol::BuildPhaseChangedData{build_id, "done"}}});
  publish(*state, WsEvent{{EventKind::BuildCompleted, protocol::BuildCompletedData{build_id, success, duration_secs}}});
}

}  // namespace

BuildRegistry::BuildRegistry(std::size_t max_output_lines, std::size_t max_finished)
    : max_output_lines_(max_output_lines), max_finished_(max_finished) {}

void BuildRegistry::insert(protocol::BuildInfo info, std::shared_ptr<runtime::CancellationToken> cancel) {
  std::lock_guard lock(mutex_);
  std::string id = info.id;
  entries_.insert_or_assign(std::move(id), Entry{std::move(info), std::move(cancel)});
}

// The token marks a build that can still be stopped: stop takes it out and finish clears it. A
// second stop, or one after the end, therefore returns false, as for an unknown id.
bool BuildRegistry::stop(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.cancel) return false;
  const auto cancel = std::move(it->second.cancel);
  it->second.cancel.reset();
  it->second.info.status = "cancelled";
  cancel->cancel();
  return true;
}

std::optional<protocol::BuildInfo> BuildRegistry::info(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.info;
}

// Ends an entry, keeps the tail of its output and makes room by dropping old finished builds. An
// id that is not in the table is ignored.
void BuildRegistry::finish(const std::string& id, bool success, const std::vector<std::string>& lines,
                           double duration_secs) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  protocol::BuildInfo& info = it->second.info;
  info.status = success ? "success" : "failed";
  auto& kept = info.output_lines;
  const std::size_t from = lines.size() > max_output_lines_ ? lines.size() - max_output_lines_ : 0;
  kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  // Lines already in the entry count towards the limit too: 2 old and 3 new ones with a limit of 3
  // drop the 2 old ones from the front.
  if (kept.size() > max_output_lines_)
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - max_output_lines_));
  info.duration_secs = duration_secs;
  it->second.cancel.reset();
  finished_.push_back(id);
  // Ids stand in the order in which the builds ended. With a limit of 2, the third build to finish
  // erases the first; a build that has not finished is not in this queue and so is not dropped by
  // it.
  while (finished_.size() > max_finished_) {
    entries_.erase(finished_.front());
    finished_.pop_front();
  }
}

std::size_t BuildRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Plain case-sensitive substring search in which the first match wins, so the order matters:
// "cargo fmt --check" is "checking", not "formatting", and "npm run lint:test" is "testing". A
// command with none of the words, like the default "build", is "building".
std::string_view phase_word(std::string_view command) {
  auto has = [&](std::string_view word) { return command.find(word) != std::string_view::npos; };
  if (has("test")) return "testing";
  if (has("lint") || has("clippy") || has("eslint")) return "linting";
  if (has("check") || has("tsc")) return "checking";
  if (has("fmt") || has("format") || has("prettier")) return "formatting";
  return "building";
}

WsResponse handle_start_build(DaemonState& state, const protocol::StartBuildData& request) {
  if (!state.build_registry) return unavailable();
  std::string build_id = crypto::new_uuid();
  lg().info("Starting build for project {}", request.project_id);
  std::string folder = folder_of(state, request.project_id);
  std::optional<std::string> command;
  // Without a config the command stays empty and the choice is left to the build runner.
  if (request.config) command = request.config->command;

  protocol::BuildInfo info;
  info.id = build_id;
  info.project_id = request.project_id;
  info.status = "running";
  info.phase = "build";
  info.started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // a build ends with the daemon: its process group goes with it
  auto cancel = std::make_shared<runtime::CancellationToken>(state.shutdown_token ? state.shutdown_token->child()
                                                                                  : runtime::CancellationToken());
  // Recorded before the coroutine is spawned, so that finish finds the entry and the client can
  // use the returned id at once.
  state.build_registry->insert(std::move(info), cancel);
  if (state.turn_context != nullptr) {
    asio::co_spawn(*state.turn_context,
                   run_build_task(state.shared_from_this(), build_id, request.project_id, std::move(folder),
                                  std::move(command), std::move(cancel)),
                   asio::detached);
  }
  return WsResponse{{ResponseKind::BuildStarted, protocol::BuildIdData{std::move(build_id)}}};
}

// Unknown and finished builds share one 404, because the registry answers false for both.
WsResponse handle_stop_build(DaemonState& state, const std::string& build_id) {
  if (!state.build_registry) return unavailable();
  if (state.build_registry->stop(build_id)) return protocol::ok_response(fmt::format("Build {} cancelled", build_id));
  return protocol::error_response(404, fmt::format("Build {} not found or already complete", build_id), true);
}

// Also 404 for a build that did run but has since been dropped to keep within the limit on
// finished ones.
WsResponse handle_get_build_status(DaemonState& state, const std::string& build_id) {
  if (!state.build_registry) return unavailable();
  if (auto info = state.build_registry->info(build_id))
    return WsResponse{{ResponseKind::BuildStatus, protocol::BuildStatusData{std::move(*info)}}};
  return protocol::error_response(404, fmt::format("Build {} not found", build_id), true);
}

}  // namespace corvanta::daemon::handlers::build
