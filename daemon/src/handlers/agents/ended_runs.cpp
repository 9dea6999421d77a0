// The agent runs that have ended, as the stored tasks keep them: each run
// writes a hand-over entry when it starts and one when it ends (with its
// report or its error), so a run is found again after the screen that saw
// it closed and after a restart.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/text/utf8.h"
#include "handlers/agents/agents.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::agents {
namespace tt = agent::task_tracker;

namespace {

// The runs of one task: a spawn entry opens a run, a complete or failed
// entry of the same agent ends it.
void runs_of(const tasks::Task& task, const AgentDispatcher* dispatcher, std::vector<protocol::AgentRunInfo>& out) {
  std::map<std::string, protocol::AgentRunInfo> open;
  std::vector<protocol::AgentRunInfo> ended;
  auto fresh = [&](const tt::HandoverEntry& e) {
    protocol::AgentRunInfo r;
    r.agent_id = e.agent_id;
    r.agent_type = agent_type_of(task);
    r.task_id = task.id;
    r.task_title = task.title;
    r.model = e.provider_model;
    return r;
  };
  for (const tt::HandoverEntry& e : task.handover_log) {
    switch (e.handover_type) {
      case tt::HandoverType::Spawn:
      case tt::HandoverType::Retry: {
        protocol::AgentRunInfo r = fresh(e);
        r.started_at = e.timestamp;
        open.insert_or_assign(e.agent_id, std::move(r));
        break;
      }
      case tt::HandoverType::Complete:
      case tt::HandoverType::Failed: {
        auto it = open.find(e.agent_id);
        protocol::AgentRunInfo r = it == open.end() ? fresh(e) : std::move(it->second);
        if (it != open.end()) open.erase(it);
        const bool done = e.handover_type == tt::HandoverType::Complete;
        r.outcome = done ? "completed" : "failed";
        r.report = done ? e.result : e.error;
        if (e.provider_model) r.model = e.provider_model;
        r.ended_at = e.timestamp;
        r.duration_ms = e.duration_ms;
        // the run's usage, as it reported it; none when it reported none
        if (e.input_tokens || e.output_tokens) r.tokens = e.input_tokens.value_or(0) + e.output_tokens.value_or(0);
        r.cost_usd = e.cost_usd;
        ended.push_back(std::move(r));
        break;
      }
    }
  }
  // a run that started and wrote no end was stopped, or its daemon went
  // away; one the dispatcher still holds is running, not ended
  for (auto& [agent_id, r] : open) {
    if (dispatcher && dispatcher->is_registered(agent_id)) continue;
    r.outcome = "stopped";
    ended.push_back(std::move(r));
  }
  for (auto& r : ended) out.push_back(std::move(r));
}

}  // namespace

// How many runs one answer lists, and how much of each report.
constexpr std::size_t kListedRuns = 200;
constexpr std::size_t kReportBytes = 64 * 1024;

protocol::WsResponse handle_list_agent_runs(DaemonState& state, const std::optional<std::string>& project_id) {
  if (!state.task_store)
    return protocol::error_response(500, "Failed to list agent runs: the task store is not open", true);
  std::vector<tasks::Task> stored;
  try {
    stored = state.task_store->list_tasks();
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to list agent runs: {}", e.what()), true);
  }
  const std::string project = project_id.value_or("");
  protocol::AgentRunListData out;
  for (const tasks::Task& t : stored) {
    if (!project.empty() && tasks::project_of(t) != project) continue;
    runs_of(t, state.agent_dispatcher.get(), out.runs);
  }
  // newest first: by the end, else the start, of each run
  auto when = [](const protocol::AgentRunInfo& r) {
    return r.ended_at ? *r.ended_at : r.started_at.value_or(tt::TaskTime{});
  };
  std::stable_sort(out.runs.begin(), out.runs.end(), [&](const auto& a, const auto& b) { return when(a) > when(b); });
  // the answer has a bound however long the board's history: the newest
  // runs, each report cut with a mark (the task's hand-over log keeps it whole)
  if (out.runs.size() > kListedRuns) out.runs.resize(kListedRuns);
  for (auto& r : out.runs)
    if (r.report) r.report = text::cut_outside_text(*r.report, kReportBytes);
  return protocol::WsResponse{{protocol::ResponseKind::AgentRunList, std::move(out)}};
}

}  // namespace corvanta::daemon::handlers::agents
