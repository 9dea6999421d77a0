// The autopilot's five requests.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <filesystem>
#include <system_error>

#include "corvanta/database/state_database.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/session.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/core.h"
#include "corvanta/runtime/blocking.h"
#include "events/event_bus.h"
#include "handlers/autopilot/autopilot.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::autopilot {
namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::autopilot"); }

using protocol::EventKind;
using protocol::WsEvent;
using protocol::WsResponse;

WsResponse not_found(const std::string& session_id) {
  return protocol::error_response(404, fmt::format("Autopilot session {} not found", session_id), true);
}

void send(DaemonState& state, WsEvent event) {
  if (state.event_bus) state.event_bus->publish(std::move(event));
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// The folder the session's turns work in: its orchestration session's
// project, else its chat session's; none when neither names an existing
// folder (an unattended agent must never work in the daemon's own folder).
std::optional<std::string> project_folder(DaemonState& state, const std::string& session_id) {
  try {
    if (state.session_store) {
      if (auto s = state.session_store->load(session_id); s && is_folder(s->config.project_path.string()))
        return s->config.project_path.string();
    }
  } catch (const std::exception& e) {
    lg().debug("Autopilot session {}: orchestration session unreadable: {}", session_id, e.what());
  }
  try {
    if (state.state_db) {
      if (auto c = state.state_db->get_chat_session(session_id); c && c->project_path && is_folder(*c->project_path))
        return *c->project_path;
    }
  } catch (const std::exception& e) {
    lg().debug("Autopilot session {}: chat session unreadable: {}", session_id, e.what());
  }
  return std::nullopt;
}

}  // namespace

WsResponse handle_start_autopilot(DaemonState& state, const std::string& session_id,
                                  const std::optional<protocol::AutopilotConfig>& config) {
  lg().info("Starting autopilot for session {}", session_id);
  const std::shared_ptr<AutopilotRegistry> registry = state.autopilot_registry;
  if (!registry) return protocol::not_available_response(protocol::RequestKind::StartAutopilot);
  const EffectiveConfig effective = effective_config(config);
  std::optional<std::string> folder = project_folder(state, session_id);
  if (!folder)
    return protocol::error_response(404, fmt::format("Autopilot session {} has no project folder", session_id), true);

  std::lock_guard start_lock(registry->start_mutex);
  // A run already going for the session ends first, its turn cancelled, so
  // that two loops never work the same board for one session.
  std::shared_ptr<AutopilotRun> old;
  {
    std::lock_guard lock(registry->mutex);
    if (AutopilotSession* s = registry->get_mut(session_id)) old = s->run;
  }
  if (old) {
    old->stop();
    if (old->claim_end())
      send(state, WsEvent{{EventKind::AutopilotStopped, protocol::SessionIdReasonData{session_id, "user request"}}});
    old->wait_finished();
  }

  const runtime::CancellationToken token =
      state.shutdown_token ? state.shutdown_token->child() : runtime::CancellationToken{};
  auto run = std::make_shared<AutopilotRun>(token, registry->now_secs());
  AutopilotSession entry;
  entry.session_id = session_id;
  entry.max_iterations = effective.max_iterations;
  entry.stall_timeout_secs = effective.stall_timeout_secs;
  entry.max_backoff_ms = effective.max_backoff_ms;
  entry.max_retries = effective.max_retries;
  entry.run = run;
  {
    std::lock_guard lock(registry->mutex);
    registry->sessions.insert_or_assign(session_id, std::move(entry));
  }
  RunDeps deps{registry, state.task_store, state.event_bus, state.cost_tracker};
  runtime::blocking_pool().submit([deps, run, session_id, effective, folder = std::move(*folder)] {
    run_autopilot_loop(deps, run, session_id, effective, folder);
  });
  return protocol::ok_response(fmt::format("Autopilot started for session {}", session_id));
}

WsResponse handle_pause_autopilot(DaemonState& state, const std::string& session_id) {
  if (!state.autopilot_registry) return not_found(session_id);
  {
    std::lock_guard lock(state.autopilot_registry->mutex);
    AutopilotSession* s = state.autopilot_registry->get_mut(session_id);
    if (s == nullptr) return not_found(session_id);
    if (s->run) s->run->set_paused(true);
  }
  send(state, WsEvent{{EventKind::AutopilotPaused, protocol::SessionIdReasonData{session_id, "user request"}}});
  return protocol::ok_response(fmt::format("Autopilot paused for session {}", session_id));
}

WsResponse handle_resume_autopilot(AutopilotRegistry& registry, const std::string& session_id) {
  std::lock_guard lock(registry.mutex);
  AutopilotSession* s = registry.get_mut(session_id);
  if (s == nullptr) return not_found(session_id);
  if (s->run) s->run->set_paused(false);
  return protocol::ok_response(fmt::format("Autopilot resumed for session {}", session_id));
}

WsResponse handle_stop_autopilot(DaemonState& state, const std::string& session_id) {
  if (!state.autopilot_registry) return not_found(session_id);
  std::shared_ptr<AutopilotRun> run;
  bool had_entry = false;
  {
    std::lock_guard lock(state.autopilot_registry->mutex);
    had_entry = state.autopilot_registry->get_mut(session_id) != nullptr;
    run = state.autopilot_registry->stop(session_id);
  }
  if (!had_entry) return not_found(session_id);
  // a run that already ended has reported its end; a live one ends here
  if (run && run->claim_end())
    send(state, WsEvent{{EventKind::AutopilotStopped, protocol::SessionIdReasonData{session_id, "user request"}}});
  return protocol::ok_response(fmt::format("Autopilot stopped for session {}", session_id));
}

WsResponse handle_get_autopilot_status(AutopilotRegistry& registry, const std::string& session_id) {
  std::optional<protocol::AutopilotInfo> info;
  {
    std::lock_guard lock(registry.mutex);
    info = registry.get_status(session_id);
  }
  if (!info) info = protocol::AutopilotInfo{session_id, "idle", 0, std::nullopt, 0.0, 0u, false, std::nullopt};
  return WsResponse{{protocol::ResponseKind::AutopilotStatus, protocol::AutopilotStatusData{std::move(*info)}}};
}

}  // namespace corvanta::daemon::handlers::autopilot
