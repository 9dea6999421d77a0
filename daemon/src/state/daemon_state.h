#pragma once
// DaemonState: the one record through which handlers, background tasks and
// servers reach the daemon's long-lived parts. Built once at the end of
// start-up, shared by std::shared_ptr, never replaced; no field is
// reassigned, and whatever changes lies behind the field's own lock or
// inside a component with its own synchronisation.
//
// Each subsystem adds its fields here, in this order, when it is built:
// the orchestration database and its stores, the registries (projects,
// colours, providers, MCP), the state database, the event channel, the
// managers' maps, the search engine, the gateway client, the budget
// enforcer, the cron scheduler, the swarm state... Each field is a handle
// (std::shared_ptr, or a value of a small header) to a type declared
// forward below, so that including this header costs no part's headers;
// daemon_state.cpp makes what every state starts with.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Forward declarations only: a handler includes the headers of the parts it
// uses, and a part's header (the event channel's brings Asio's coroutines,
// the registries' bring their records) costs only the files that use it.
namespace corvanta::credentials {
class CredentialStore;
}
namespace corvanta::config {
struct ProviderConfig;
}
namespace corvanta::project_registry {
struct ProjectRegistry;
struct ProjectColorsStore;
}  // namespace corvanta::project_registry
namespace corvanta::protocol {
struct WsEvent;
}
namespace corvanta::runtime {
class CancellationToken;
template <class T>
class RwLock;
template <class T>
class BroadcastSender;
}  // namespace corvanta::runtime
namespace corvanta::daemon::reviewer {
class JobEventHub;
}  // namespace corvanta::daemon::reviewer
namespace corvanta::daemon::auth {
struct AuthConfig;
}
namespace corvanta::daemon::events {
class EventBus;
struct ChannelEvent;
using EventSender = runtime::BroadcastSender<ChannelEvent>;
}  // namespace corvanta::daemon::events

namespace corvanta::gateway {
class GatewayClient;
struct GatewayCatalogue;
}  // namespace corvanta::gateway
namespace corvanta::http {
class Client;
}
namespace corvanta::daemon::gateway_requests {
struct Webhooks;
}
namespace corvanta::daemon::comms {
class CommsManager;
}
namespace corvanta::sync {
class SyncManager;
}
namespace corvanta::daemon::costs {
struct CostTracker;
class BudgetEnforcer;
struct CloudBillingCache;
}  // namespace corvanta::daemon::costs

namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::mcp {
struct McpConfigState;
}
namespace corvanta::daemon::toolbox {
class ToolboxRegistry;
}
namespace corvanta::persistence::testflow_store {
class TestFlowStore;
}
namespace corvanta::daemon::testflow_manager {
class TestFlowManager;
}
namespace corvanta::persistence {
class OrchestrationDb;
class SessionStore;
class ChangelogStore;
namespace task_store {
class SqliteTaskStore;
}
namespace checkpoint_store {
class CheckpointStore;
}
}  // namespace corvanta::persistence
namespace corvanta::daemon::repo_indexer {
class RepoIndexTable;
}
namespace corvanta::context::repo_map {
class RepoMapRegistry;
}

namespace corvanta::daemon::search {
class SearchEngine;
}
namespace corvanta::daemon::handlers::git {
class TaskWorktreeRegistry;
}
namespace corvanta::daemon::handlers::blueprints {
class CloneOperations;
}
namespace corvanta::daemon::handlers::github {
struct ReviewSessions;
}
namespace corvanta::daemon::memory {
struct MemoryStore;
}
namespace corvanta::daemon::handlers::mission_control {
struct MissionSessions;
}
namespace corvanta::agent::task_tracker {
class TaskTracker;
}
namespace corvanta::runtime {
class Semaphore;
}

namespace corvanta::daemon::agent_dispatcher {
class AgentDispatcher;
}
namespace corvanta::daemon::handlers::autopilot {
class AutopilotRegistry;
}

namespace corvanta::daemon::loop_guard {
class LoopGuard;
}
namespace corvanta::daemon::design_analyzer {
struct DesignAnalyzer;
}
namespace corvanta::daemon::dev_server {
class DevServerManager;
}
namespace corvanta::daemon::deploy {
class DeployManager;
}
namespace corvanta::daemon::cloud_relay {
class CloudRelay;
}
namespace corvanta::runtime {
class AsyncMutex;
}
namespace corvanta::daemon::handlers::build {
class BuildRegistry;
}
namespace corvanta::daemon::pty_manager {
class PtyManager;
}
namespace corvanta::daemon::dap_manager {
class DapManager;
}
namespace boost::asio {
class io_context;
}
namespace corvanta::daemon::prompts {
class PromptLibrary;
class PluginRegistry;
}  // namespace corvanta::daemon::prompts
namespace corvanta::daemon::handlers::chat {
class ProviderBreakers;
class PendingRequests;
class MemoryExtractionRuns;
}  // namespace corvanta::daemon::handlers::chat

namespace corvanta::persistence::task_store {
class TaskLocks;
}
namespace corvanta::daemon::kid_protections {
class KidProtections;
}
namespace corvanta::tts {
class TtsEngineSlot;
}
namespace corvanta::daemon::messaging {
class SessionPresence;
}
namespace corvanta::daemon::cron_scheduler {
class CronScheduler;
}
namespace corvanta::daemon::sidekick_bots {
class BotSessions;
}
namespace corvanta::daemon {
using persistence::task_store::TaskLocks;
struct ActiveTasks;
class ActiveGenerations;
class NodeRegistry;
class SignInState;

// Shared: a handler that starts background work (a chat turn) keeps the
// state alive through weak_from_this().
struct DaemonState : std::enable_shared_from_this<DaemonState> {
  // A fresh event channel, replay log and shutdown token; the rest is set
  // by start-up (or a test) before the state is shared.
  DaemonState();
  ~DaemonState();
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  // The authentication settings, read-only after start-up.
  std::shared_ptr<const auth::AuthConfig> auth_config;
  // When start-up began serving; uptimes count from it.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // The orchestration database (open and migrated) and the stores over it.
  // Their operations block and throw persistence::OrchError: run them on the
  // blocking pool, never on a runtime thread.
  std::shared_ptr<persistence::OrchestrationDb> orchestration_db;
  std::shared_ptr<persistence::SessionStore> session_store;
  std::shared_ptr<persistence::task_store::SqliteTaskStore> task_store;
  std::shared_ptr<persistence::ChangelogStore> changelog_store;
  std::shared_ptr<persistence::checkpoint_store::CheckpointStore> checkpoint_store;
  // The registries read at start-up, each behind its own read-write lock.
  std::shared_ptr<runtime::RwLock<project_registry::ProjectRegistry>> project_registry;
  std::shared_ptr<runtime::RwLock<project_registry::ProjectColorsStore>> project_colors;
  std::shared_ptr<runtime::RwLock<config::ProviderConfig>> provider_config;
  // The MCP servers (mcp_config.json), never locked across a suspension
  // point, and the toolbox registry (locks of its own).
  std::shared_ptr<runtime::RwLock<corvanta::mcp::McpConfigState>> mcp_config;
  std::shared_ptr<toolbox::ToolboxRegistry> toolbox_registry;
  // The state database (state.db), open and migrated. Its operations block:
  // run them on the blocking pool, never on a runtime thread.
  std::shared_ptr<database::StateDatabase> state_db;
  // The daemon-wide event channel (1,024 events). Every component publishes
  // its events through event_bus, which numbers them for replay and sends
  // them here; WebSocket connections subscribe through event_bus too.
  std::shared_ptr<const events::EventSender> event_sender;
  // The replay log for ResumeEvents; it sends what it numbers on event_sender.
  std::shared_ptr<events::EventBus> event_bus;
  // The maker's services (start-up steps 13 and 14). The gateway client
  // holds the bearer token every part borrows for the maker's services; the
  // catalogue is taken through its mutex (corvanta/gateway/catalogue.h).
  std::shared_ptr<corvanta::gateway::GatewayClient> gateway_client;
  std::shared_ptr<corvanta::gateway::GatewayCatalogue> gateway_models;
  // The shared client with default settings (cost sync, credit balance).
  std::shared_ptr<const http::Client> http_client;
  std::shared_ptr<gateway_requests::Webhooks> webhooks;
  // The comms relay and its offline queue; empty when they could not be
  // made at start-up (every comms request then answers 503).
  std::shared_ptr<comms::CommsManager> comms;
  // Cloud sync's state and key (in memory only: after a restart sync is off).
  std::shared_ptr<corvanta::sync::SyncManager> sync_manager;
  // Costs and budgets (costs/): the cost ledger behind its own blocking
  // lock, the budget enforcer (each operation holds its mutex), and the
  // billing service's last subscription record for GetCreditBalance.
  std::shared_ptr<costs::CostTracker> cost_tracker;
  std::shared_ptr<costs::BudgetEnforcer> budget_enforcer;
  std::shared_ptr<costs::CloudBillingCache> cloud_billing_cache;
  // Lower-cased administrator e-mail addresses; read-only.
  std::shared_ptr<const std::set<std::string>> admin_emails;
  // The local HTTP server's signed webhook route checks deliveries with it.
  std::optional<std::string> github_webhook_secret;
  // The secret vault: the credential store that holds the values, and the
  // metadata file's path (~/.corvanta/vault-metadata.json), which start-up
  // computes without touching the file. The plugin security scan's clone is
  // killed after scan_clone_time_limit.
  std::shared_ptr<credentials::CredentialStore> credential_store;
  std::filesystem::path vault_metadata_path;
  std::chrono::seconds scan_clone_time_limit{300};
  // Repository index: the project index table (the search engine's symbol
  // back end holds a second handle) and the repository map's per-project
  // caches. Start-up makes both empty; their calls block (walks and reads).
  std::shared_ptr<repo_indexer::RepoIndexTable> repo_index_table;
  std::shared_ptr<context::repo_map::RepoMapRegistry> repo_map_registry;
  // The workspace search engine (local index or hosted service). Its calls
  // block: run them on the blocking pool.
  std::shared_ptr<search::SearchEngine> search_engine;
  // Test flows (handlers/testflow): the store of the run and step rows, and
  // the manager of the runs going on (its lock covers its own tables only;
  // starting a run blocks on the flow file and the database). Start-up
  // makes both after the event bus and the search engine.
  std::shared_ptr<persistence::testflow_store::TestFlowStore> testflow_store;
  std::shared_ptr<testflow_manager::TestFlowManager> testflow_manager;
  // The task board (handlers/tasks): the per-task locks every task change
  // takes, and the active task of each chat session (loaded by start-up).
  std::shared_ptr<TaskLocks> task_locks;
  std::shared_ptr<ActiveTasks> active_tasks;
  // The task worktrees made by CreateTaskWorktree (memory only; start-up
  // makes it empty). Its lock is never held while git runs.
  std::shared_ptr<handlers::git::TaskWorktreeRegistry> task_worktrees;
  // The blueprint clone operations by clone id (memory only; start-up makes
  // it empty). Its lock is never held while a child runs.
  std::shared_ptr<handlers::blueprints::CloneOperations> clone_operations;
  // Project memories and rules texts read or changed since start-up (empty
  // at start, never loaded by start-up); memory/memory.h takes its lock.
  std::shared_ptr<memory::MemoryStore> memory_store;
  // The registry of running agents (agent_dispatcher/), made by start-up
  // with the agent worker behind it; none: agents cannot be started.
  std::shared_ptr<agent_dispatcher::AgentDispatcher> agent_dispatcher;
  // Mission control's session table (memory only; start-up makes it empty),
  // the daemon-wide task tracker the swarm follows, and the swarm's limit
  // of five dispatches at once.
  std::shared_ptr<handlers::mission_control::MissionSessions> mission_sessions;
  std::shared_ptr<agent::task_tracker::TaskTracker> task_tracker;
  std::shared_ptr<runtime::Semaphore> swarm_spawn_limit;
  // Chat turns (handlers/chat): the running turns of each session with
  // their cancellation tokens (state/chat_turns.h); the loop guard every
  // turn records its tool calls in; the secret texts that tool arguments
  // and results show as "[REDACTED]" (handlers/chat/redaction.h fills it,
  // and the process's set the log and the stores use); and the
  // runtime the turns run on as background tasks (set by start-up; a state
  // without it starts no turn).
  std::shared_ptr<ActiveGenerations> active_generations;
  std::shared_ptr<loop_guard::LoopGuard> loop_guard;
  std::shared_ptr<runtime::RwLock<std::vector<std::string>>> redaction_values;
  boost::asio::io_context* turn_context = nullptr;
  // The autopilot's runs by session id (handlers/autopilot; start-up makes
  // it empty); its lock is held for one short step at a time.
  std::shared_ptr<handlers::autopilot::AutopilotRegistry> autopilot_registry;
  // The chat road's guard rails (handlers/chat): one circuit breaker per
  // provider, the canvas and workflow requests waiting for the front end's
  // report (by request id), and the one pending memory extraction of each
  // chat session. Start-up makes all three empty.
  std::shared_ptr<handlers::chat::ProviderBreakers> provider_breakers;
  std::shared_ptr<handlers::chat::PendingRequests> pending_requests;
  std::shared_ptr<handlers::chat::MemoryExtractionRuns> memory_extractions;
  // The design store: uploads and their specs, in memory for the run
  // (design_analyzer/design_analyzer.h takes its lock). Start-up makes it
  // empty without creating its folder.
  std::shared_ptr<design_analyzer::DesignAnalyzer> design_analyzer;
  // The nodes clients registered (state/node_registry.h): memory only,
  // empty at every start.
  std::shared_ptr<NodeRegistry> node_registry;
  // The port the WebSocket server listens on, set by start-up once it is
  // bound (with --port 0 the system picked it) and before the first
  // connection is accepted; 0 in a state without a server.
  std::uint16_t ws_port = 0;
  // The account sign-in through the browser: the health server's
  // /oauth-callback address the sign-in page sends the browser back to, and
  // the random text that page must hand back with the token (a page of
  // another site could send the browser there with a token of its own).
  // Set by start-up with the health server; empty without one.
  std::string sign_in_callback;
  std::shared_ptr<SignInState> sign_in_state;
  // The session reviews (handlers/github/review.h) behind their one lock,
  // memory only; start-up makes it empty.
  std::shared_ptr<handlers::github::ReviewSessions> review_sessions;
  // The dev servers started for the projects (dev_server/; start-up makes
  // it empty and stops every server at shutdown). Its calls block.
  std::shared_ptr<dev_server::DevServerManager> dev_servers;
  // Deployments (deploy/): the jobs of this run and the history of ended
  // deploys, made by start-up before the state; its lock covers its tables
  // only. None: deploy requests are refused.
  std::shared_ptr<deploy::DeployManager> deploy_manager;
  // Cloud bots (routing/cloud_bots.cpp): the relay connections to the
  // sandboxes (cloud_relay/relay.h; start-up makes it empty, its tasks run
  // on turn_context), and the lock that lets one CloudBotStart run at a
  // time, waiters served in arrival order.
  std::shared_ptr<cloud_relay::CloudRelay> cloud_relay;
  std::shared_ptr<runtime::AsyncMutex> cloud_start_lock;
  // The prompt library (made empty here; start-up opens its file in the
  // global folder) and the plugin registry (memory only, empty at every
  // start). Each request holds the one's own lock for its whole run.
  std::shared_ptr<prompts::PromptLibrary> prompt_library;
  std::shared_ptr<prompts::PluginRegistry> plugin_registry;
  // Kid-account protections (kid_protections/): the content filter level,
  // the DNS policy and its client, the account profile, the daily time
  // limit and the education state, each behind its own lock. Start-up makes
  // it (filter Off, malware protection) and restores a stored kid profile;
  // none: chat screens nothing.
  std::shared_ptr<kid_protections::KidProtections> kid_protections;
  // The speech engine's slot: empty until the set-up task (started by
  // start-up) stores the engine; a state without it has no speech.
  std::shared_ptr<tts::TtsEngineSlot> tts_engine;
  // The clients present in each chat session (messaging/presence.h; memory
  // only, its own readers-writer lock) and the bots' cron jobs with their
  // 60-second tick (cron_scheduler/; its lock is never held across a
  // suspension or a statement). Start-up makes both empty.
  std::shared_ptr<messaging::SessionPresence> session_presence;
  std::shared_ptr<cron_scheduler::CronScheduler> cron_scheduler;
  // The builds clients started (handlers/build/build.h), behind its own
  // lock, memory only; start-up makes it empty.
  std::shared_ptr<handlers::build::BuildRegistry> build_registry;
  // The terminals and the debug sessions (pty_manager/, dap_manager/;
  // start-up makes both empty, and shutdown ends every shell and adapter).
  std::shared_ptr<pty_manager::PtyManager> pty_manager;
  std::shared_ptr<dap_manager::DapManager> dap_manager;
  // The reviewer's job events by job (reviewer/job_event_hub.h); start-up
  // makes it empty, the job stream subscribes, job processing publishes.
  std::shared_ptr<reviewer::JobEventHub> job_events;
  // The running bot sessions by bot id (sidekick_bots/sessions.h; memory
  // only, start-up makes it empty); its locks are held for short steps.
  std::shared_ptr<sidekick_bots::BotSessions> bot_sessions;
  // Cancelling it cancels every child token taken by background tasks.
  std::shared_ptr<const runtime::CancellationToken> shutdown_token;
  // What the `Shutdown` request runs, on a thread of its own, 100 ms after
  // its answer was handed back. Start-up sets it to begin the daemon's stop,
  // as the health server's /shutdown does; until then it ends the process
  // with status 0 and no clean-up. Tests replace it.
  std::function<void()> exit_process;
};

}  // namespace corvanta::daemon
