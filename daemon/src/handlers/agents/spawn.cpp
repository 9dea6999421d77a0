// The one way a stored task gets an agent, and the supervisor that turns
// the agent's reports into task changes and events.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include "corvanta/crypto/crypto.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/persistence/session.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/core.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "handlers/agents/agents.h"
#include "state/daemon_state.h"
#include "state/task_board.h"

namespace corvanta::daemon::handlers::agents {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent_dispatcher::AgentRunState;
using Kind = AgentReport::Kind;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::agents"); }

void send(const Supervision& s, protocol::WsEvent event) {
  if (s.events) s.events->publish(std::move(event));
}

// The project folder of an orchestration session, when it is absolute and
// an existing folder.
std::optional<std::string> session_folder(const persistence::OrchestrationDb* db,
                                          const std::optional<std::string>& session_id) {
  if (!db || !session_id) return std::nullopt;
  try {
    auto session = persistence::load_orch_session(*db, *session_id);
    if (!session) return std::nullopt;
    const fs::path& p = session->config.project_path;
    std::error_code ec;
    if (!p.empty() && p.is_absolute() && fs::is_directory(p, ec)) return p.string();
  } catch (const std::exception& e) {
    lg().debug("Session {} not read for a working folder: {}", *session_id, e.what());
  }
  return std::nullopt;
}

std::vector<std::string> path_texts(const std::vector<agent::task_tracker::TaskPath>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  // paths hold bytes; the texts a run reads are valid UTF-8
  for (const auto& p : paths) out.push_back(text::utf8_lossy(p.native()));
  return out;
}

// Tasks whose agent is being started, with that agent's id. The registry
// check and the registration are steps apart: two sources starting one task
// at once (a chat turn and a SpawnAgent request) would both pass the check.
class SpawnClaims {
 public:
  // Claims the task for `agent_id`; the agent of an earlier claim still held
  // when there is one.
  std::optional<std::string> claim(const std::string& task_id, const std::string& agent_id) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = held_.emplace(task_id, agent_id);
    if (fresh) return std::nullopt;
    return it->second;
  }
  void release(const std::string& task_id) {
    std::lock_guard lock(mutex_);
    held_.erase(task_id);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> held_;
};

SpawnClaims& spawn_claims() {
  static SpawnClaims claims;
  return claims;
}

}  // namespace

Supervision supervision(const DaemonState& state) {
  return Supervision{state.agent_dispatcher, tasks::task_records(state), state.event_bus};
}

std::string agent_type_of(const tasks::Task& task) {
  std::string s(agent::task_tracker::to_string(task.agent));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool forward_reports(const Supervision& s, const std::string& agent_id, std::vector<AgentReport> reports) {
  bool ended = false;
  for (AgentReport& r : reports) {
    switch (r.kind) {
      case Kind::Progress:
        tasks::on_agent_progress(s.records, r.task_id, agent_id, r.message, r.percent_complete);
        send(s,
             protocol::WsEvent{{protocol::EventKind::AgentReportProgress,
                                protocol::AgentReportProgressData{agent_id, r.task_id, r.message, r.percent_complete}}});
        break;
      case Kind::Blocked:
        tasks::on_agent_blocked(s.records, r.task_id, agent_id, r.reason);
        send(s, protocol::WsEvent{{protocol::EventKind::AgentReportBlocked,
                                   protocol::AgentReportBlockedData{agent_id, r.task_id, r.reason, r.blocker_task_id}}});
        break;
      case Kind::Complete:
        tasks::on_agent_completed(s.records, r.task_id, agent_id, r.summary, r.artifacts, r.failed);
        send(s, protocol::WsEvent{
                    {protocol::EventKind::AgentReportComplete,
                     protocol::AgentReportCompleteData{
                         agent_id, r.task_id, r.summary, r.artifacts,
                         r.usage ? std::optional(r.usage->cost_usd) : std::nullopt,
                         r.usage ? std::optional(r.usage->input_tokens + r.usage->output_tokens) : std::nullopt}}});
        break;
      case Kind::RequestApproval:
        tasks::on_agent_request_approval(s.records, r.task_id, agent_id, r.action, r.description);
        send(s, protocol::WsEvent{{protocol::EventKind::AgentRequestApproval,
                                   protocol::AgentRequestApprovalData{agent_id, r.task_id, r.action, r.description}}});
        break;
      case Kind::StateChanged:
        // every end ends the agent, Failed included: nothing else would
        // unregister it, and its poller would run for the daemon's life
        if (r.state.ended()) {
          ended = true;
          if (s.dispatcher) s.dispatcher->unregister_agent(agent_id);
        }
        break;
    }
  }
  return ended;
}

namespace {
// Forwards the agent's reports every period until the agent is gone.
asio::awaitable<void> follow_agent(Supervision s, std::string agent_id, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    auto reports = s.dispatcher->drain_agent_reports(agent_id);
    if (!reports.empty()) {
      std::vector<AgentRunState> states;
      std::optional<agent_dispatcher::RunUsage> used;
      for (const AgentReport& r : reports) {
        if (s.on_state && r.kind == Kind::StateChanged) states.push_back(r.state);
        if (s.on_usage && r.kind == Kind::Complete && r.usage) used = r.usage;
      }
      // the board holds what the run used before anyone is told it ended
      if (used) s.on_usage(agent_id, *used);
      auto forwarding = runtime::spawn_blocking([&s, &agent_id, reports = std::move(reports)]() mutable {
        forward_reports(s, agent_id, std::move(reports));
      });
      co_await std::move(forwarding);
      for (const AgentRunState& st : states) s.on_state(agent_id, st);
      continue;
    }
    if (!s.dispatcher->get_agent_status(agent_id)) break;
  }
}
}  // namespace

asio::awaitable<void> supervise_agent(Supervision s, AgentRunRequest request, std::chrono::milliseconds period) {
  std::string agent_id = request.agent_id;
  s.dispatcher->dispatch_task(std::move(request));
  auto following = follow_agent(std::move(s), std::move(agent_id), period);
  co_await std::move(following);
}

void start_supervisor(Supervision s, AgentRunRequest request, std::chrono::milliseconds period) {
  auto& io = s.dispatcher->io();
  const std::string agent_id = request.agent_id;
  // registered before this returns: whoever started the agent sees it in
  // the registry at once (and a stop right after reaches it)
  s.dispatcher->dispatch_task(std::move(request));
  asio::co_spawn(io, follow_agent(std::move(s), agent_id, period), [agent_id](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      lg().error("Supervisor of agent {} ended with an error: {}", agent_id, ex.what());
    }
  });
}

SpawnOutcome spawn_agent_for_task(const Supervision& s, const persistence::OrchestrationDb* db,
                                  const SpawnSource& source, const std::string& task_id) {
  const std::string& pre = source.log_prefix;
  const std::string agent_id = "agent-" + crypto::new_uuid();
  if (auto other = spawn_claims().claim(task_id, agent_id)) {
    lg().info("{}: task '{}' already has agent {}", pre, task_id, *other);
    return {SpawnOutcome::Kind::already_running, *other, {}};
  }
  struct Release {
    const std::string& task_id;
    ~Release() { spawn_claims().release(task_id); }
  } release{task_id};
  std::optional<tasks::Task> task;
  try {
    if (s.records.tasks) task = s.records.tasks->get_task(task_id);
  } catch (const std::exception& e) {
    lg().debug("{}: task '{}' not read: {}", pre, task_id, e.what());
  }
  if (!task) {
    lg().warn("{} requested unknown task '{}'", pre, task_id);
    return {SpawnOutcome::Kind::unknown_task, {}, {}};
  }
  // one agent per task: a repeated spawn_agent or bootstrap would start a
  // second one on the same work
  if (task->assigned_agent_id && s.dispatcher->is_registered(*task->assigned_agent_id)) {
    lg().info("{}: task '{}' already has agent {}", pre, task_id, *task->assigned_agent_id);
    return {SpawnOutcome::Kind::already_running, *task->assigned_agent_id, {}};
  }
  // without a project folder the agent would work in the daemon's own
  std::optional<std::string> working_dir = session_folder(db, source.session_id);
  if (!working_dir) working_dir = source.fallback_working_dir;
  if (!working_dir) {
    lg().warn("{}: no project folder for task '{}'", pre, task_id);
    return {SpawnOutcome::Kind::no_working_dir, {}, {}};
  }

  SpawnOutcome out{SpawnOutcome::Kind::spawned, agent_id, agent_type_of(*task)};
  // a task saved by a chat turn without a session of its own is filed under
  // the turn's, so the board of that session lists it; in the same save, as
  // a second one would write back an older copy over other writers' changes
  const tasks::TaskUpdate saved = tasks::update_task(
      *s.records.tasks, *s.records.locks, task_id,
      [&](tasks::Task& t) {
        t.assigned_agent_id = out.agent_id;
        t.status = tasks::TaskStatus::InProgress;
        return true;
      },
      source.session_id);
  if (saved.outcome != tasks::TaskUpdate::Outcome::saved) {
    lg().warn("Failed to persist spawned task '{}': {}", task_id,
              saved.error.empty() ? std::string("no such task") : saved.error);
    return {SpawnOutcome::Kind::save_failed, {}, {}};
  }
  tasks::log_task_audit(*s.records.tasks, task_id, "agent_spawned", std::nullopt, out.agent_id, source.actor);
  if (s.records.changelog) {
    persistence::ChangelogEventType e;
    e.kind = persistence::ChangelogEventType::Kind::AgentSpawned;
    e.agent_type = out.agent_type;
    tasks::log_task_changelog(*s.records.changelog, task_id, out.agent_id, std::move(e));
  }

  const tasks::Task& t = *saved.task;
  if (source.on_spawned) source.on_spawned(out.agent_id, out.agent_type, t);
  AgentRunRequest request;
  request.agent_id = out.agent_id;
  request.agent_type = out.agent_type;
  request.task_id = task_id;
  request.focus_files = path_texts(t.files_to_work_on);
  request.allowed_tools = t.allowed_tools;
  request.model = t.model_override;
  request.system_context = t.agent_prompt;
  request.session_id = source.session_id;
  request.working_dir = std::move(working_dir);
  request.limits = source.limits;
  start_supervisor(s, std::move(request), source.period);
  return out;
}

asio::awaitable<void> consume_spawn_requests(runtime::QueueReceiver<std::string> ids,
                                             std::weak_ptr<AgentDispatcher> dispatcher, Supervision s,
                                             std::shared_ptr<const persistence::OrchestrationDb> db, SpawnSource source) {
  // the consumer holds the dispatcher only while it handles an id, so a
  // run never keeps it alive
  s.dispatcher.reset();
  while (auto id = co_await ids.recv()) {
    Supervision now = s;
    now.dispatcher = dispatcher.lock();
    if (!now.dispatcher) co_return;
    auto spawning = runtime::spawn_blocking([&] { spawn_agent_for_task(now, db.get(), source, *id); });
    co_await std::move(spawning);
  }
}

asio::awaitable<void> store_changelog_entries(runtime::QueueReceiver<persistence::ChangelogRecord> entries,
                                              std::shared_ptr<const persistence::ChangelogStore> store) {
  while (auto entry = co_await entries.recv()) {
    if (!store) {
      lg().warn("Changelog entry of task tools dropped: the orchestration database is not open");
      continue;
    }
    auto insert = [store, entry = std::move(*entry)] {
      try {
        store->insert(entry);
      } catch (const std::exception& e) {
        lg().warn("Failed to persist changelog entry: {}", e.what());
      }
    };
    co_await runtime::spawn_blocking(std::move(insert));
  }
}

}  // namespace corvanta::daemon::handlers::agents
