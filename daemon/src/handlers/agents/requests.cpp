// The agent requests: the projects' sidekick bots and the dispatcher's runs
// as clients see them, starting an agent on a stored task, and stopping one.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cctype>

#include "corvanta/bots/bot_records.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/bot_store.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/agent_worker.h"
#include "corvanta/protocol/core.h"
#include "corvanta/runtime/rw_lock.h"
#include "handlers/agents/agents.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::agents {
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::agents"); }

// Wraps the text in double quotes and escapes quotes, backslashes and newlines, so that a value
// cannot end its own quotes or break the status line: say "hi" becomes "say \"hi\"".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The engine as status texts show it: `Sidekick { version: None }`.
std::string engine_text(const bots::BotEngineKind& e) {
  // Doubled braces are fmt's escape for a single one. A version of 1.2 gives Sidekick { version:
  // Some("1.2") }, with the inner quotes coming from quoted().
  if (e.kind == bots::BotEngineKind::Kind::Sidekick) {
    return fmt::format("Sidekick {{ version: {} }}", e.version ? "Some(" + quoted(*e.version) + ")" : "None");
  }
  return fmt::format("Custom {{ binary_path: {}, config_format: {} }}", quoted(e.binary_path.string()),
                     quoted(e.config_format));
}

// The agent list shows these names as they are, while handle_get_agent_status lowers them, so
// CostLimitHit is seen there as costlimithit. Changing a name changes both answers.
std::string status_name(bots::BotStatus s) {
  switch (s) {
    case bots::BotStatus::Configured: return "Configured";
    case bots::BotStatus::Starting: return "Starting";
    case bots::BotStatus::Running: return "Running";
    case bots::BotStatus::Paused: return "Paused";
    case bots::BotStatus::Stopped: return "Stopped";
    case bots::BotStatus::Failed: return "Failed";
    case bots::BotStatus::CostLimitHit: return "CostLimitHit";
    case bots::BotStatus::Installing: return "Installing";
    case bots::BotStatus::Updating: return "Updating";
  }
  return "Configured";
}

WsResponse error(std::uint16_t code, std::string message) {
  return protocol::error_response(code, std::move(message), true);
}

WsResponse agent_status(protocol::AgentInfo info) {
  return WsResponse{{protocol::ResponseKind::AgentStatus, protocol::AgentStatusData{std::move(info)}}};
}

}  // namespace

std::optional<std::string> newest_project_folder(const project_registry::ProjectRegistry& registry) {
  const project_registry::ProjectMetadata* newest = nullptr;
  for (const auto& [id, project] : registry.projects) {
    // The comparison is strict, so of two projects opened at the same time the one met first in
    // the map's order stays.
    if (!newest || project.last_opened > newest->last_opened) newest = &project;
  }
  if (!newest) return std::nullopt;
  // The path is returned by value, so the result outlives the registry read that the caller holds;
  // newest itself points into the registry.
  return newest->path;
}

WsResponse handle_list_agents(DaemonState& state) {
  protocol::AgentListData out;
  if (state.project_registry && state.orchestration_db) {
    // Held for the whole loop, because the loop walks the registry's own map.
    auto registry = state.project_registry->read();
    for (const auto& [id, project] : registry->projects) {
      // The try sits inside the loop so that a project whose bots cannot be read loses only its
      // own rows; the other projects and the runs below are still listed.
      try {
        for (const auto& bot : persistence::list_project_bots(*state.orchestration_db, id)) {
          out.agents.push_back(protocol::AgentInfo{bot.id, engine_text(bot.engine), status_name(bot.status),
                                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        }
      } catch (const std::exception& e) {
        lg().debug("Bots of project {} not listed: {}", id, e.what());
      }
    }
  }
  // Then the runs the dispatcher holds that are still going, each with the
  // stored task it works on (the task names its agent) and the run's state.
  // A run that has ended is left out though its supervisor lets it go only
  // at its next pass: a client that lists the runs when told of the end
  // would find it still there, and no later event tells it otherwise.
  if (state.agent_dispatcher) {
    const std::vector<std::string> ids = state.agent_dispatcher->agent_ids();
    std::vector<tasks::Task> stored;
    // The tasks are read once for all runs, and not at all when there are none. If the read fails,
    // stored stays empty and the runs are still listed, just without their task details.
    if (!ids.empty() && state.task_store) {
      try {
        stored = state.task_store->list_tasks();
      } catch (const std::exception& e) {
        lg().debug("Tasks of the agent runs not read: {}", e.what());
      }
    }
    for (const std::string& id : ids) {
      const auto run = state.agent_dispatcher->get_agent_status(id);
      if (!run || run->ended()) continue;  // unregistered since the ids were taken, or over
      const auto task =
          std::find_if(stored.begin(), stored.end(), [&](const tasks::Task& t) { return t.assigned_agent_id == id; });
      // Starts with the generic type "agent" and no task; both stay that way when no stored task
      // names this agent as its assigned one.
      protocol::AgentInfo info{
          id, "agent", agent_dispatcher::debug_text(*run), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      if (task != stored.end()) {
        info.agent_type = agent_type_of(*task);
        info.task_id = task->id;
        info.started_at = task->started_at;
      }
      out.agents.push_back(std::move(info));
    }
  }
  return WsResponse{{protocol::ResponseKind::AgentList, std::move(out)}};
}

// Looks the id up in the stored bots and in the dispatcher's runs. A bot record decides the shape
// of the answer, a run decides its status, and 404 is left for an id that neither knows.
WsResponse handle_get_agent_status(DaemonState& state, const std::string& agent_id) {
  std::optional<bots::BotConfig> bot;
  if (state.orchestration_db) {
    try {
      bot = persistence::load_bot_config(*state.orchestration_db, agent_id);
    } catch (const std::exception& e) {
      // A failed lookup ends the request here, even if the dispatcher has a run under this id:
      // without the record it is unknown whether the id is a bot's.
      return error(500, fmt::format("Failed to look up agent {}: {}", agent_id, e.what()));
    }
  }
  std::optional<agent_dispatcher::AgentRunState> run;
  if (state.agent_dispatcher) run = state.agent_dispatcher->get_agent_status(agent_id);
  if (bot) {
    std::string status;
    if (run) {
      status = agent_dispatcher::debug_text(*run);
    } else {
      // no table of running bots yet: the stored status speaks
      status = status_name(bot->status);
      // The lambda takes unsigned char because std::tolower is undefined for negative values other
      // than EOF.
      std::transform(status.begin(), status.end(), status.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return agent_status(protocol::AgentInfo{bot->id, engine_text(bot->engine), std::move(status), std::nullopt,
                                            std::nullopt, bot->last_active_at, bot->total_cost_usd});
  }
  if (!run) return error(404, fmt::format("Agent {} not found", agent_id));
  // ended() is not checked here, unlike in the list, so a run that is over but still registered is
  // answered with its end state.
  return agent_status(protocol::AgentInfo{agent_id, "mission_control", agent_dispatcher::debug_text(*run), std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt});
}

// The agent_type argument goes only into the log line and the reply; the run's own type comes from
// the task's role, in spawn_agent_for_task.
WsResponse handle_spawn_agent(DaemonState& state, const std::string& task_id, const std::string& agent_type) {
  lg().info("Spawning {} agent for task {}", agent_type, task_id);
  // The dispatcher check is a precondition of the spawn below, which calls the dispatcher without
  // testing it for null.
  if (!state.task_store || !state.agent_dispatcher) return error(500, "Agent runs are not available");
  try {
    // Checked ahead of the spawn so that a store error is answered as 500 with its text;
    // spawn_agent_for_task only logs a failed read and reports the task as unknown.
    if (!state.task_store->get_task(task_id)) return error(404, fmt::format("Task {} not found", task_id));
  } catch (const std::exception& e) {
    return error(500, fmt::format("Failed to load task: {}", e.what()));
  }
  SpawnSource source;
  source.session_id = state.task_store->get_task_session_id(task_id);
  source.actor = "user";
  source.log_prefix = "SpawnAgent";
  // the newest registered project is where an agent of a task without a
  // session works
  if (state.project_registry) {
    // The inner scope ends the registry read before the spawn, which blocks on the task store. The
    // folder found here is used only when the task's session gives none.
    auto registry = state.project_registry->read();
    source.fallback_working_dir = newest_project_folder(*registry);
  }
  const SpawnOutcome out = spawn_agent_for_task(supervision(state), state.orchestration_db.get(), source, task_id);
  // The task may have vanished since the check above, so unknown_task is answered again. For
  // already_running, agent_id is the other agent: one still registered, or one that a concurrent
  // spawn is just starting. save_failed leaves the switch for the 500 below.
  switch (out.kind) {
    case SpawnOutcome::Kind::spawned:
      return WsResponse{
          {protocol::ResponseKind::AgentSpawned, protocol::AgentSpawnedResponseData{out.agent_id, agent_type}}};
    case SpawnOutcome::Kind::already_running:
      return error(409, fmt::format("Task {} already has agent {}", task_id, out.agent_id));
    case SpawnOutcome::Kind::no_working_dir:
      return error(400, fmt::format("Task {} has no project folder to work in", task_id));
    case SpawnOutcome::Kind::unknown_task: return error(404, fmt::format("Task {} not found", task_id));
    case SpawnOutcome::Kind::save_failed: break;
  }
  return error(500, fmt::format("Failed to save task {}", task_id));
}

// Stopping means unregistering: the supervisor's loop ends once its queue is empty and the
// dispatcher no longer knows the agent. The stored task is not changed here, and bot records are
// not consulted, so a bot's id without a registered run gets 404.
WsResponse handle_stop_agent(DaemonState& state, const std::string& agent_id) {
  if (!state.agent_dispatcher || !state.agent_dispatcher->unregister_agent(agent_id)) {
    return error(404, fmt::format("Agent {} not found", agent_id));
  }
  return protocol::ok_response(fmt::format("Agent {} stopped", agent_id));
}

}  // namespace corvanta::daemon::handlers::agents
