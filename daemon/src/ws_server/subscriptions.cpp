#include "ws_server/subscriptions.h"

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace corvanta::daemon::ws_server {

using protocol::EventKind;
using protocol::SubscriptionChannel;
using Channel = SubscriptionChannel::Kind;

std::size_t SubscriptionChannelHash::operator()(const SubscriptionChannel& c) const noexcept {
  return std::hash<std::string>{}(c.id) * 31 + static_cast<std::size_t>(c.channel);
}

void SubscriptionSet::subscribe(std::span<const SubscriptionChannel> channels) {
  std::unique_lock lock(mutex_);
  for (const auto& c : channels) set_.insert(c);
}

void SubscriptionSet::unsubscribe(std::span<const SubscriptionChannel> channels) {
  for (const auto& c : channels) {
    std::unique_lock lock(mutex_);
    set_.erase(c);
  }
}

Subscriptions SubscriptionSet::snapshot() const {
  std::shared_lock lock(mutex_);
  return set_;
}

namespace {

// Where the id of a tested channel comes from.
enum class Key : std::uint8_t { none, session, project, terminal, debug };

struct Test {
  Channel channel;
  Key key;
};

// The channels an event passes on, tested in this order.
using Rule = std::array<std::optional<Test>, 3>;

constexpr Test kSession{Channel::Session, Key::session};
constexpr Test kProject{Channel::Project, Key::project};
constexpr Test kSystem{Channel::System, Key::none};
constexpr Test kAgents{Channel::Agents, Key::none};
constexpr Test kTasks{Channel::Tasks, Key::none};
constexpr Test kBuilds{Channel::Builds, Key::none};
constexpr Test kAgentActivity{Channel::AgentActivity, Key::session};
constexpr Test kCheckpoints{Channel::Checkpoints, Key::session};
constexpr Test kDebug{Channel::Debug, Key::debug};
constexpr Test kPty{Channel::Pty, Key::terminal};

Rule rule_for(EventKind k) {
  switch (k) {
    case EventKind::ChatChunk:
    case EventKind::ChatToolCallStarted:
    case EventKind::ChatToolCallCompleted:
    case EventKind::ChatMessageComplete:
    case EventKind::SessionStateChanged:
    case EventKind::SessionProgress:
    case EventKind::CostUpdated:
    case EventKind::AutopilotIterationStarted:
    case EventKind::AutopilotIterationCompleted:
    case EventKind::AutopilotPaused:
    case EventKind::AutopilotRetrying:
    case EventKind::AutopilotStopped:
    case EventKind::ApprovalRequired:
    case EventKind::ApprovalResult:
    case EventKind::CompactionTriggered:
    case EventKind::CompactionCompleted:
    case EventKind::ApiRequestLog:
    case EventKind::PresenceUpdate:
    case EventKind::ClientJoined:
    case EventKind::ClientLeft:
    case EventKind::ToolApprovalRequest:
    case EventKind::ToolApprovalResolved:
    case EventKind::ReviewStarted:
      return {kSession};
    case EventKind::AgentPlanningStarted:
    case EventKind::AgentPlanningComplete:
    case EventKind::AgentFileReading:
    case EventKind::AgentFileEditing:
    case EventKind::AgentCommandRunning:
    case EventKind::AgentCommandComplete:
    case EventKind::AgentThinking:
    case EventKind::AgentToolCall:
    case EventKind::AgentToolResult:
    case EventKind::AgentError:
    case EventKind::AgentTaskProgress:
      return {kAgentActivity, kSession};
    case EventKind::BrowserSandboxStarted:
    case EventKind::BrowserSandboxStopped:
      return {kAgentActivity, kSession, kSystem};
    case EventKind::CheckpointCreated:
    case EventKind::CheckpointReverted:
      return {kCheckpoints, kSession};
    case EventKind::BuildAttempt:
    case EventKind::BuildFixSuccess:
    case EventKind::BuildFixFailed:
      return {kSession, kBuilds};
    case EventKind::BuildStarted:
      return {kBuilds, kProject};
    case EventKind::BuildPhaseChanged:
    case EventKind::BuildOutput:
    case EventKind::BuildCompleted:
      return {kBuilds};
    case EventKind::AgentSpawned:
    case EventKind::AgentProgress:
    case EventKind::AgentCompleted:
    case EventKind::AgentFailed:
      return {kAgents};
    case EventKind::MissionAgentRegistered:
    case EventKind::MissionAgentStatusChanged:
    case EventKind::MissionTaskMoved:
    case EventKind::MissionAgentMessageSent:
    case EventKind::MissionCostUpdate:
      return {kAgents, kSystem};
    case EventKind::TaskCreated:
      return {kTasks, kProject};
    case EventKind::TaskStatusChanged:
    case EventKind::TaskAssigned:
      return {kTasks};
    case EventKind::TaskHandoverCreated:
    case EventKind::TaskAttemptResult:
    case EventKind::TaskRetrying:
    case EventKind::TaskDependencyUnblocked:
      return {kTasks, kSystem};
    case EventKind::TaskAttemptStarted:
      return {kTasks, kSystem, kAgents};
    case EventKind::IndexingProgress:
    case EventKind::IndexingComplete:
    case EventKind::MemoryExtracted:
    case EventKind::RulesUpdated:
    case EventKind::DesignUploaded:
    case EventKind::WebhookReceived:
      return {kProject};
    case EventKind::DevServerStarted:
    case EventKind::DevServerStopped:
    case EventKind::DevServerError:
    case EventKind::DevServerReady:
    case EventKind::AutonomyModeChanged:
      return {kProject, kSystem};
    case EventKind::DebuggerLaunched:
    case EventKind::DebuggerExited:
    case EventKind::DebuggerStopped:
    case EventKind::DebuggerContinued:
    case EventKind::DebuggerOutput:
    case EventKind::BreakpointVerified:
    case EventKind::DebuggerCallStack:
    case EventKind::DebuggerVariables:
    case EventKind::DebuggerEvalResult:
      return {kDebug, kProject};
    case EventKind::PtyOutput:
    case EventKind::PtyExited:
      return {kPty};
    default:
      // search, review, design, MCP, canvas, budgets, sync, bots, deploys,
      // credits, test flows, comms, cron and the rest: the System channel
      return {kSystem};
  }
}

// A string member of the event's data, from its record or from the generic
// JSON value of a family whose records are not declared yet.
std::optional<std::string> field(const protocol::EventData& data, std::string_view name) {
  return std::visit(
      [&](const auto& d) -> std::optional<std::string> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, json::Value>) {
          const json::Value* v = d.find(name);
          if (v && v->is_string()) return v->as_string();
          return std::nullopt;
        } else {
          auto from = [](const auto& member) -> std::optional<std::string> {
            using M = std::decay_t<decltype(member)>;
            if constexpr (std::is_same_v<M, std::string>) {
              return member;
            } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
              return member;
            } else {
              return std::nullopt;
            }
          };
          if (name == "session_id") {
            if constexpr (requires { d.session_id; }) return from(d.session_id);
          } else if (name == "project_id") {
            if constexpr (requires { d.project_id; }) return from(d.project_id);
          } else if (name == "terminal_id") {
            if constexpr (requires { d.terminal_id; }) return from(d.terminal_id);
          }
          return std::nullopt;
        }
      },
      data);
}

std::optional<std::string> key_of(const protocol::EventData& data, Key key) {
  switch (key) {
    case Key::none:
      return std::string();
    case Key::session:
      return field(data, "session_id");
    case Key::project:
      return field(data, "project_id");
    case Key::terminal:
      return field(data, "terminal_id");
    case Key::debug: {
      auto project = field(data, "project_id");
      auto session = field(data, "session_id");
      if (!project || !session) return std::nullopt;
      return *project + ":" + *session;
    }
  }
  return std::nullopt;
}

}  // namespace

bool event_matches_subscriptions(const protocol::WsEvent& event, const Subscriptions& subscriptions) {
  if (subscriptions.empty()) return false;
  for (const auto& test : rule_for(event.kind)) {
    if (!test) break;
    // an event without the member that names it cannot pass that channel
    auto id = key_of(event.data, test->key);
    if (!id) continue;
    if (subscriptions.contains(SubscriptionChannel{test->channel, std::move(*id)})) return true;
  }
  return false;
}

}  // namespace corvanta::daemon::ws_server
